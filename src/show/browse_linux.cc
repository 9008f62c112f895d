// Finding agents through the system's Avahi daemon: a service browser, and a resolver for
// each instance it reports, on one simple poll loop that runs until the wait is over.
#include "show/browse.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <net/if.h>

#include <algorithm>
#include <map>
#include <string>

#include "base/log.h"
#include "deckwire/protocol.h"
#include "show/found.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Browse {
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;
  std::map<std::string, show::Found> found;  // by instance name
  std::string error;
};

std::string txtValue(AvahiStringList* txt, const char* key) {
  AvahiStringList* e = avahi_string_list_find(txt, key);
  if (!e) return "";
  char* k = nullptr;
  char* v = nullptr;
  std::string out;
  if (avahi_string_list_get_pair(e, &k, &v, nullptr) == 0 && v) out = v;
  avahi_free(k);
  avahi_free(v);
  return out;
}

std::string addressText(const AvahiAddress* a, AvahiIfIndex iface) {
  char buf[AVAHI_ADDRESS_STR_MAX];
  std::string s = avahi_address_snprint(buf, sizeof buf, a);
  // A link-local IPv6 address is only usable with the interface it was seen on.
  if (a->proto == AVAHI_PROTO_INET6 && s.rfind("fe80:", 0) == 0) {
    char name[IF_NAMESIZE];
    if (if_indextoname(static_cast<unsigned>(iface), name)) s += std::string("%") + name;
  }
  return s;
}

void onResolved(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol,
                AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
                const AvahiAddress* a, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                void* p) {
  auto* b = static_cast<Browse*>(p);
  if (event == AVAHI_RESOLVER_FOUND && a) {
    show::Found f{name, addressText(a, iface), port, txtValue(txt, "os"),
                  a->proto == AVAHI_PROTO_INET};
    auto it = b->found.find(f.name);
    // One line per agent: an IPv4 address wins over the IPv6 ones of the same instance.
    if (it == b->found.end() || (f.ipv4 && !it->second.ipv4)) b->found[f.name] = f;
  }
  avahi_service_resolver_free(r);
}

void onBrowsed(AvahiServiceBrowser* sb, AvahiIfIndex iface, AvahiProtocol proto,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* p) {
  auto* b = static_cast<Browse*>(p);
  switch (event) {
    case AVAHI_BROWSER_NEW:
      // A resolver reports one address; asking for each family at once lets an IPv4
      // address win without waiting for one resolver to give up.
      for (AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6})
        avahi_service_resolver_new(b->client, iface, proto, name, type, domain, family,
                                   AvahiLookupFlags(0), onResolved, b);
      break;
    case AVAHI_BROWSER_REMOVE:
      b->found.erase(name);
      break;
    case AVAHI_BROWSER_FAILURE:
      b->error = avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(sb)));
      avahi_simple_poll_quit(b->poll);
      break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
      break;
  }
}

void onClient(AvahiClient* c, AvahiClientState state, void* p) {
  auto* b = static_cast<Browse*>(p);
  if (state == AVAHI_CLIENT_FAILURE) {
    b->error = avahi_strerror(avahi_client_errno(c));
    avahi_simple_poll_quit(b->poll);
  }
}

int browseWith(Browse* b, std::chrono::milliseconds wait) {
  int code = 0;
  b->client =
      avahi_client_new(avahi_simple_poll_get(b->poll), AvahiClientFlags(0), onClient, b, &code);
  if (!b->client) {
    base::writeErr("cannot browse the network (" + std::string(avahi_strerror(code)) + ")\n");
    return 2;
  }
  AvahiServiceBrowser* sb =
      avahi_service_browser_new(b->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                deckwire::kServiceType, nullptr, AvahiLookupFlags(0), onBrowsed, b);
  if (!sb) {
    base::writeErr("cannot browse the network (" +
                   std::string(avahi_strerror(avahi_client_errno(b->client))) + ")\n");
    return 2;
  }
  auto deadline = Clock::now() + wait;
  while (b->error.empty()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (avahi_simple_poll_iterate(b->poll, static_cast<int>(std::min<long long>(left, 100))) != 0)
      break;
  }
  if (!b->error.empty()) {
    base::writeErr("cannot browse the network (" + b->error + ")\n");
    return 2;
  }
  std::vector<show::Found> list;
  for (auto& [name, f] : b->found) list.push_back(f);
  return show::printFound(list, wait);
}

}  // namespace

int runBrowse(std::chrono::milliseconds wait) {
  Browse b;
  b.poll = avahi_simple_poll_new();
  if (!b.poll) {
    base::writeErr("cannot browse the network (no event loop)\n");
    return 2;
  }
  int status = browseWith(&b, wait);
  // Freeing the client frees its browser and the resolvers still running.
  if (b.client) avahi_client_free(b.client);
  avahi_simple_poll_free(b.poll);
  return status;
}
