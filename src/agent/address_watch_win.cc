#include "agent/address_watch.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

// After ws2tcpip.h: the address notices are declared only when its IPv6 definitions
// come first.
#include <iphlpapi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/library.h"

namespace agent {
namespace {

using NotifyAddressFn = DWORD(WINAPI*)(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK, PVOID,
                                       BOOLEAN, HANDLE*);
using NotifyInterfaceFn = DWORD(WINAPI*)(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK, PVOID,
                                         BOOLEAN, HANDLE*);

// How long the notices of one change are gathered before it is told.
constexpr std::chrono::milliseconds kQuiet{150};

// The system's callbacks only raise a flag; a thread of ours does the telling, so a slow
// listener never holds up the system's notification thread.
struct Watch {
  std::function<void()> changed;
  std::mutex m;
  std::condition_variable cv;
  bool pending = false;

  void raise() {
    std::lock_guard<std::mutex> l(m);
    pending = true;
    cv.notify_one();
  }

  void run() {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
      cv.wait(l, [this] { return pending; });
      do {
        pending = false;
      } while (cv.wait_for(l, kQuiet, [this] { return pending; }));
      l.unlock();
      changed();
      l.lock();
    }
  }
};

void WINAPI onAddress(PVOID ctx, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
  static_cast<Watch*>(ctx)->raise();
}

void WINAPI onInterface(PVOID ctx, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  static_cast<Watch*>(ctx)->raise();
}

struct Notices {
  NotifyAddressFn notifyAddress = nullptr;
  NotifyInterfaceFn notifyInterface = nullptr;
};

// Either call is enough; each is looked up on its own, so one missing leaves the other.
base::Error fillNotices(Notices* n) {
  base::Error address = base::loadLibrary("iphlpapi.dll", nullptr,
                                          {{"NotifyUnicastIpAddressChange", &n->notifyAddress}});
  base::Error forInterface = base::loadLibrary("iphlpapi.dll", nullptr,
                                               {{"NotifyIpInterfaceChange", &n->notifyInterface}});
  return address && forInterface ? address : base::Error();
}

}  // namespace

void watchAddresses(std::function<void()> changed) {
  // Looked up at run time from the system directory, as the address list itself is.
  static const base::LibraryTable<Notices> table(fillNotices);
  const Notices* n = nullptr;
  if (table.get(&n)) return;
  NotifyAddressFn notifyAddress = n->notifyAddress;
  NotifyInterfaceFn notifyInterface = n->notifyInterface;
  // Lives as long as the process, as the registrations do.
  auto* w = new Watch{std::move(changed)};
  std::thread([w] { w->run(); }).detach();
  HANDLE h = nullptr;
  if (notifyAddress) notifyAddress(AF_UNSPEC, onAddress, w, FALSE, &h);
  if (notifyInterface) notifyInterface(AF_UNSPEC, onInterface, w, FALSE, &h);
}

}  // namespace agent
