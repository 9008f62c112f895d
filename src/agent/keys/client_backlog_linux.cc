#include "agent/keys/client_backlog_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/env.h"

namespace agent {
namespace {

// A look at the queues costs a dump of the machine's connected local sockets, well under
// a millisecond; a text that waits looks again this often.
constexpr std::chrono::milliseconds kLookAgain{4};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string span(std::chrono::milliseconds t) {
  return t.count() % 1000 ? std::to_string(t.count()) + " ms"
                          : std::to_string(t.count() / 1000) + " s";
}

base::Error sysError(const char* what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

base::Error askForDump(int fd) {
  struct {
    nlmsghdr header;
    unix_diag_req req;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_UNIX;
  ask.req.udiag_states = 1u << TCP_ESTABLISHED;
  ask.req.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_RQLEN | UDIAG_SHOW_MEMINFO;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return sysError("socket diagnostics");
  return {};
}

// One socket of the dump, when it is bound to path.
bool parseSocket(const nlmsghdr* h, const std::string& path, ClientQueue* out) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return false;
  const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
  const auto* attr = reinterpret_cast<const rtattr*>(msg + 1);
  bool named = false, sized = false;
  *out = ClientQueue{msg->udiag_ino, 0, 0};
  for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    const auto* data = static_cast<const char*>(RTA_DATA(attr));
    size_t len = RTA_PAYLOAD(attr);
    if (attr->rta_type == UNIX_DIAG_NAME) {
      // A path's name ends at its NUL; an abstract one starts with one.
      if (len > 0 && data[0] != '\0') len = strnlen(data, len);
      named = std::string(data, len) == path;
    } else if (attr->rta_type == UNIX_DIAG_RQLEN && len >= sizeof(unix_diag_rqlen)) {
      unix_diag_rqlen q;
      std::memcpy(&q, data, sizeof q);
      out->queued = q.udiag_wqueue;
    } else if (attr->rta_type == UNIX_DIAG_MEMINFO && len >= sizeof(uint32_t) * SK_MEMINFO_VARS) {
      std::memcpy(&out->sendBuffer, data + sizeof(uint32_t) * SK_MEMINFO_SNDBUF, sizeof(uint32_t));
      sized = true;
    }
  }
  return named && sized;
}

}  // namespace

base::Error readClientQueues(const std::string& path, std::vector<ClientQueue>* out) {
  out->clear();
  Fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return sysError("socket diagnostics");
  if (auto err = askForDump(fd.get())) return err;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysError("socket diagnostics");
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        errno = -e->error;
        return sysError("socket diagnostics");
      }
      ClientQueue q;
      if (parseSocket(h, path, &q)) out->push_back(q);
    }
  }
}

std::string waylandSocketPath(const std::string& runtimeDir, const std::string& display) {
  if (display.empty()) return {};
  if (display.front() == '/') return display;
  if (runtimeDir.empty()) return {};
  return runtimeDir + "/" + display;
}

std::string compositorSocketPath() {
  return waylandSocketPath(base::getEnv("XDG_RUNTIME_DIR"), base::getEnv("WAYLAND_DISPLAY"));
}

ClientBacklog::ClientBacklog(std::string path, std::chrono::milliseconds giveUpAfter)
    : path_(std::move(path)), giveUpAfter_(giveUpAfter) {}

void ClientBacklog::start() {
  atStart_.clear();
  gaveUp_ = false;
  std::vector<ClientQueue> queues;
  watching_ = !path_.empty() && !readClientQueues(path_, &queues) && !queues.empty();
  for (const ClientQueue& q : queues) atStart_[q.inode] = q.queued;
}

uint32_t ClientBacklog::behind(const std::vector<ClientQueue>& queues) const {
  uint32_t most = 0;
  for (const ClientQueue& q : queues) {
    auto was = atStart_.find(q.inode);
    bool grew = was == atStart_.end() || q.queued > was->second;
    if (grew && q.queued >= q.sendBuffer / 4) most = std::max(most, q.queued);
  }
  return most;
}

base::Error ClientBacklog::waitForRoom(bool (*stopping)()) {
  if (!watching_ || gaveUp_) return {};
  Clock::time_point giveUp = Clock::now() + giveUpAfter_;
  uint32_t last = 0;
  std::vector<ClientQueue> queues;
  while (!stopping()) {
    if (readClientQueues(path_, &queues)) {
      watching_ = false;  // the diagnostics went away: the pace alone holds it back
      return {};
    }
    uint32_t queued = behind(queues);
    if (queued == 0) return {};
    // A client that reads, however slowly, is waited for.
    if (queued < last) giveUp = Clock::now() + giveUpAfter_;
    last = queued;
    if (Clock::now() >= giveUp) {
      gaveUp_ = true;
      return base::Error("the window in front read none of its keys for " + span(giveUpAfter_) +
                         "; the rest of the text is not typed");
    }
    std::this_thread::sleep_for(kLookAgain);
  }
  return {};
}

}  // namespace agent
