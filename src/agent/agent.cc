// The dispatcher: the operation table, the keyboard token, the typing bound and the
// refresh guard.
#include "agent/agent.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include "agent/apps/apps.h"
#include "agent/apps/open.h"
#include "agent/apps/weburl.h"
#include "agent/keys/combo.h"
#include "agent/os.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/on_exit.h"
#include "base/text.h"
#include "base/version.h"
#include "deckwire/json.h"

namespace agent {
namespace {

constexpr int32_t kMaxQueuedTyping = 4;

Outcome failure(std::string text) { return Outcome{false, std::move(text), std::nullopt}; }
Outcome result(const Error& err) {
  return err ? failure(err.text()) : Outcome{true, "", std::nullopt};
}
Outcome withHello(deckwire::Hello h) { return Outcome{true, "", std::move(h)}; }

// The most a hello's reply may take as JSON: a record holds kMaxMessage, and a Show
// written to the letter of the limit still has room.
constexpr size_t kMaxHelloReply = deckwire::kMaxMessage - 4096;

size_t listItemSize(const std::string& s) {
  std::string encoded;
  deckwire::appendJsonString(&encoded, s);
  return encoded.size() + 1;
}

// The app list holds to its own budget; only a scripts file of long, heavily escaped
// names can push a hello over, and then the list's end gives way, then the scripts'.
void fitHello(deckwire::Hello* h) {
  size_t size = deckwire::encode(deckwire::Reply{true, "", *h}).size();
  if (size <= kMaxHelloReply) return;
  std::vector<std::string> apps = h->Apps ? *h->Apps : std::vector<std::string>{};
  for (; size > kMaxHelloReply && !apps.empty(); apps.pop_back()) size -= listItemSize(apps.back());
  for (; size > kMaxHelloReply && !h->Scripts.empty(); h->Scripts.pop_back())
    size -= listItemSize(h->Scripts.back());
  h->Apps =
      apps.empty() ? nullptr : std::make_shared<const std::vector<std::string>>(std::move(apps));
}

Outcome opHello(Agent& a, const std::string&) {
  a.loadScripts(false);
  return withHello(a.hello());
}

Outcome opRefresh(Agent& a, const std::string&) {
  a.loadScripts(true);
  bool idle = false;
  if (a.refreshing.compare_exchange_strong(idle, true)) {
    try {
      std::thread([&a] {
        base::OnExit done{[&a] { a.refreshing.store(false); }};
        a.refresh();
      }).detach();
    } catch (const std::system_error&) {
      a.refreshing.store(false);  // no task to clear it; the next request tries again
    }
  }
  return withHello(a.hello());
}

Outcome opKeys(Agent& a, const std::string& arg) {
  std::vector<std::string> mods;
  std::string key;
  if (auto err = parseCombo(arg, &mods, &key)) return failure(err.text());
  if (!a.takeKeys()) return failure("still typing: try again in a moment");
  base::OnExit give{[&a] { a.giveKeys(); }};
  if (auto err = a.sys.keysReady()) return failure(err.text());
  return result(a.sys.pressCombo(mods, key));
}

void typingTask(Agent& a, uint64_t place, const std::string& text) {
  base::OnExit done{[&a] { a.queued.fetch_sub(1); }};
  a.keys.takeAt(place, std::chrono::milliseconds(0));
  base::OnExit give{[&a] { a.giveKeys(); }};
  if (auto err = a.sys.typeText(text)) base::logLine("typing failed: " + err.text());
}

Outcome opType(Agent& a, const std::string& arg) {
  if (arg.empty()) return failure("nothing to type");
  // Asked before the text is taken, so the Show hears why it would not arrive.
  if (auto err = a.sys.keysReady()) return failure(err.text());
  if (auto err = a.sys.canType(arg)) return failure(err.text());
  if (a.queued.fetch_add(1) + 1 > kMaxQueuedTyping) {
    a.queued.fetch_sub(1);
    return failure("still typing the last few");
  }
  // The place in line is taken here, not in the task, so texts are typed in the order
  // their requests were accepted however the tasks happen to start.
  uint64_t place = a.keys.join();
  try {
    std::thread([&a, place, text = arg] { typingTask(a, place, text); }).detach();
  } catch (const std::system_error& e) {
    a.keys.leave(place);
    a.queued.fetch_sub(1);
    return failure(std::string("typing failed: ") + e.what());
  }
  return Outcome{true, "", std::nullopt};
}

Outcome opOpen(Agent& a, const std::string& arg) {
  if (isWebAddress(arg)) return result(a.sys.shellOpen(arg));
  std::string target;
  bool found = false;
  {
    std::lock_guard<std::mutex> l(a.mu);
    auto it = a.apps->find(arg);
    if (it != a.apps->end()) target = it->second, found = true;
  }
  // Meant as an address, by its look: say what is wrong with it rather than send the user
  // looking for an app.
  if (!found && hasScheme(arg))
    return failure(base::quote(arg) + " is not a web address: " + webAddressProblem(arg));
  if (!found) return failure("no app called " + base::quote(arg) + " here");
  return result(a.sys.shellOpen(target));
}

Outcome opRun(Agent& a, const std::string& arg) {
  a.loadScripts(false);
  std::string command;
  {
    std::lock_guard<std::mutex> l(a.mu);
    for (const Script& s : *a.scripts)
      if (s.name == arg) {
        command = s.command;
        break;
      }
  }
  if (command.empty()) {
    return failure("no script called " + base::quote(arg) + " in " + kScriptsFile);
  }
  return result(a.sys.runScript(command));
}

struct Operation {
  std::string_view op;
  Outcome (*run)(Agent&, const std::string&);
};

const Operation kOperations[] = {
    {"hello", opHello}, {"refresh", opRefresh}, {"keys", opKeys},
    {"type", opType},   {"open", opOpen},       {"run", opRun},
};

}  // namespace

bool KeyToken::take(std::chrono::milliseconds wait) { return takeAt(join(), wait); }

uint64_t KeyToken::join() {
  std::lock_guard<std::mutex> l(m_);
  uint64_t place = nextTicket_++;
  waiting_.push_back(place);
  return place;
}

void KeyToken::leave(uint64_t place) {
  {
    std::lock_guard<std::mutex> l(m_);
    auto it = std::find(waiting_.begin(), waiting_.end(), place);
    if (it != waiting_.end()) waiting_.erase(it);
  }
  // The ones behind may be first now.
  cv_.notify_all();
}

bool KeyToken::takeAt(uint64_t place, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> l(m_);
  auto mine = [&] { return !held_ && !waiting_.empty() && waiting_.front() == place; };
  if (wait.count() <= 0) {
    cv_.wait(l, mine);
  } else if (!cv_.wait_for(l, wait, mine)) {
    l.unlock();
    leave(place);
    return false;
  }
  waiting_.pop_front();
  held_ = true;
  return true;
}

void KeyToken::give() {
  {
    std::lock_guard<std::mutex> l(m_);
    held_ = false;
  }
  cv_.notify_all();
}

Outcome Agent::do_(const std::string& op, const std::string& arg) {
  if (arg.size() > kMaxArg) return failure("too long");
  for (const Operation& o : kOperations)
    if (o.op == op) return o.run(*this, arg);
  return failure("not something this agent does");
}

deckwire::Hello Agent::hello() {
  // Asked before taking mu: nothing that reaches into the system runs under it.
  bool keysOk = sys.keysAvailable();
  deckwire::Hello h;
  h.OS = kOS;
  std::lock_guard<std::mutex> l(mu);
  h.Name = name;
  h.Version = base::kVersion;
  h.Keys = keysOk;
  if (appList && !appList->empty()) h.Apps = appList;
  h.Scripts.reserve(scripts->size());
  for (const Script& s : *scripts) h.Scripts.push_back(s.name);
  fitHello(&h);
  return h;
}

void Agent::loadScripts(bool force) {
  std::filesystem::file_time_type at;
  if (dir.lastWriteTime(kScriptsFile, &at)) {
    auto empty = std::make_shared<const std::vector<Script>>();
    std::lock_guard<std::mutex> lock(mu);
    scripts = std::move(empty);
    scriptsAt = {};
    return;
  }
  if (!force) {
    std::lock_guard<std::mutex> lock(mu);
    if (at == scriptsAt) return;
  }
  std::vector<Script> list;
  base::Error err = readScripts(dir, kScriptsFile, &list);
  if (err) base::logLine("reading " + scriptsPath + ": " + err.text());
  auto stored = std::make_shared<const std::vector<Script>>(std::move(list));
  std::lock_guard<std::mutex> lock(mu);
  scripts = std::move(stored);
  scriptsAt = at;
}

void Agent::refresh() {
  loadScripts(true);
  AppCuts cuts;
  auto table = std::make_shared<const AppTable>(capNames(sys.listApps(), &cuts));
  auto names = std::make_shared<const std::vector<std::string>>(appNames(*table, &cuts));
  std::lock_guard<std::mutex> lock(mu);
  apps = std::move(table);
  appList = std::move(names);
  // Once for each change, not at every refresh.
  if (cuts == appCuts) return;
  appCuts = cuts;
  if (cuts.cut || cuts.dropped)
    base::logLine("apps: " + std::to_string(cuts.cut) + " names cut to " +
                  std::to_string(kMaxAppName) + " bytes, " + std::to_string(cuts.dropped) +
                  " left off the end of the list so that it fits a reply");
}

}  // namespace agent
