#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "deckwire/testing_tcp.h"

namespace deckwire {
namespace {

// The agent starts other programs; none of them may inherit a socket.
TEST(TcpPosix, SocketsCloseOnExec) {
  std::unique_ptr<TcpListener> l;
  ASSERT_FALSE(TcpListener::listen(0, &l));
  std::unique_ptr<TcpStream> a, b;
  tcpPair(&a, &b, "127.0.0.2");
  int sockets = 0;
  for (int fd = 0; fd < 1024; fd++) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockets++;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  EXPECT_GE(sockets, 3);
}

}  // namespace
}  // namespace deckwire
