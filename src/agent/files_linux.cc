#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "agent/env.h"
#include "agent/files.h"
#include "agent/keyfile.h"

namespace agent {
namespace {

deckwire::Error pathError(const char* op, const std::filesystem::path& p, int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return deckwire::Error(std::string(op) + " " + p.native() + ": " + why);
}

}  // namespace

deckwire::Error readFile(const std::filesystem::path& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(data);
  return {};
}

deckwire::Error writePrivateFile(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", path, errno);
  // An existing file keeps its mode on open; a secret must not stay readable by others.
  ::fchmod(fd, 0600);
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int err = errno;
      ::close(fd);
      return pathError("write", path, err);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return pathError("close", path, errno);
  return {};
}

deckwire::Error makePrivateDir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return pathError("mkdir", path, errno);
  return {};
}

deckwire::Error defaultAgentDir(std::filesystem::path* out) {
  std::string base = getEnv("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = getEnv("HOME");
    if (home.empty()) return deckwire::Error("neither $XDG_CONFIG_HOME nor $HOME is defined");
    base = (std::filesystem::path(home) / ".config").native();
  }
  *out = joinClean(base, "kestu8-deck");
  return {};
}

}  // namespace agent
