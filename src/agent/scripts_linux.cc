#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/scripts.h"

namespace agent {

deckwire::Error createNewFile(const std::string& path, std::string_view data, bool* exists) {
  *exists = false;
  // O_EXCL with O_CREAT also refuses a dangling link instead of creating its target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *exists = errno == EEXIST;
    return deckwire::Error("creating " + path + ": " + std::strerror(errno));
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return deckwire::Error("writing " + path + ": " + std::strerror(e));
    }
    data.remove_prefix(size_t(n));
  }
  if (::close(fd) != 0) return deckwire::Error("writing " + path + ": " + std::strerror(errno));
  return {};
}

std::FILE* openForReading(const std::string& path) {
  // "e": close-on-exec, so a script started meanwhile never inherits it.
  return std::fopen(path.c_str(), "rbe");
}

}  // namespace agent
