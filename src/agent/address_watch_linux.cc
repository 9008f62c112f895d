#include "agent/address_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace agent {
namespace {

// How long the messages of one change (an address, its route, a second word when the
// address has been checked for duplicates) are gathered before the change is told.
constexpr int kQuietMs = 150;

}  // namespace

void watchAddresses(std::function<void()> changed) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  nl.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(fd, reinterpret_cast<sockaddr*>(&nl), sizeof nl) != 0) {
    close(fd);
    return;
  }
  std::thread([fd, changed = std::move(changed)] {
    char buf[16384];
    for (;;) {
      // What the messages say is read again whole afterwards; they only tell when. A
      // full buffer (ENOBUFS) lost some, which is a change all the same.
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno != ENOBUFS) {
        if (errno == EINTR) continue;
        return;
      }
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, kQuietMs) > 0) {
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno != ENOBUFS && errno != EAGAIN)
          break;
      }
      changed();
    }
  }).detach();
}

}  // namespace agent
