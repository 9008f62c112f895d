#include "base/console.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace base {

void writeConsole(ConsoleStream which, std::string_view text) {
  int fd = which == ConsoleStream::kOut ? 1 : 2;
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A terminal window stays open when its program ends.
void holdConsoleWindow() {}

void keepOnBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

std::tm localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace base
