#include "agent/keys/client_backlog_linux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_temp_dir.h"

namespace agent {
namespace {

bool notStopping() { return false; }

class Sock {
 public:
  explicit Sock(int fd = -1) : fd(fd) {}
  ~Sock() {
    if (fd >= 0) close(fd);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
  int fd;
};

// A listening socket, as a compositor's, and what it sends its clients.
class Compositor {
 public:
  explicit Compositor(const std::string& path)
      : path_(path), listener_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un a = address();
    EXPECT_EQ(bind(listener_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    EXPECT_EQ(listen(listener_.fd, 4), 0);
  }
  /// A client connected, and the compositor's end of it.
  void connectClient(Sock* client, Sock* served) {
    client->fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = address();
    ASSERT_EQ(connect(client->fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    served->fd = accept(listener_.fd, nullptr, nullptr);
    ASSERT_GE(served->fd, 0);
  }
  /// Small writes, as a compositor's key events, until `bytes` are sent or the socket is full.
  static size_t send(const Sock& served, size_t bytes) {
    char event[24] = {};
    size_t sent = 0;
    while (sent<bytes&& ::send(served.fd, event, sizeof event, MSG_DONTWAIT)> 0)
      sent += sizeof event;
    return sent;
  }

 private:
  sockaddr_un address() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    return a;
  }
  std::string path_;
  Sock listener_;
};

void drain(const Sock& client) {
  char buf[4096];
  while (recv(client.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

TEST(ClientQueues, TheCompositorsEndsWithWhatTheirClientsHaveNotRead) {
  base::TempDir dir;
  std::string path = (dir / "wayland-test").string();
  Compositor c(path);
  Sock client, served, other, otherServed;
  c.connectClient(&client, &served);
  c.connectClient(&other, &otherServed);
  Compositor::send(served, 2400);

  std::vector<ClientQueue> queues;
  ASSERT_FALSE(readClientQueues(path, &queues));
  ASSERT_EQ(queues.size(), 2u);  // the two accepted ends, not the clients' nor the listener
  uint32_t most = std::max(queues[0].queued, queues[1].queued);
  uint32_t least = std::min(queues[0].queued, queues[1].queued);
  // The kernel counts each small write with its overhead: more than the bytes.
  EXPECT_GT(most, 2400u);
  EXPECT_EQ(least, 0u);
  EXPECT_GT(queues[0].sendBuffer, 0u);

  drain(client);
  ASSERT_FALSE(readClientQueues(path, &queues));
  for (const ClientQueue& q : queues) EXPECT_EQ(q.queued, 0u);

  ASSERT_FALSE(readClientQueues(path + "-other", &queues));
  EXPECT_TRUE(queues.empty());
}

TEST(ClientQueues, WaylandSocketPath) {
  struct Case {
    const char* runtime;
    const char* display;
    const char* path;
  } cases[] = {
      {"/run/user/1000", "wayland-0", "/run/user/1000/wayland-0"},
      {"/run/user/1000", "/tmp/wl/sock", "/tmp/wl/sock"},
      {"", "wayland-0", ""},
      {"/run/user/1000", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(waylandSocketPath(c.runtime, c.display), c.path) << c.runtime << " " << c.display;
}

// A client that does not read: the backlog waits while it is behind, goes on once it reads,
// and gives up when it reads nothing for the limit.
class BacklogTest : public ::testing::Test {
 protected:
  BacklogTest() : path_((dir_ / "wayland-test").string()), compositor_(path_) {}
  base::TempDir dir_;
  std::string path_;
  Compositor compositor_;
};

TEST_F(BacklogTest, AClientBehindHoldsTheTextUntilItReads) {
  Sock client, served;
  compositor_.connectClient(&client, &served);
  ClientBacklog backlog(path_);
  backlog.start();
  ASSERT_TRUE(backlog.watching());
  EXPECT_FALSE(backlog.waitForRoom(notStopping));  // nothing queued: no wait

  Compositor::send(served, 1u << 20);  // until the socket is full
  std::atomic<bool> read{false};
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    read = true;
    drain(client);
  });
  EXPECT_FALSE(backlog.waitForRoom(notStopping));
  EXPECT_TRUE(read.load()) << "went on before the client read";
  reader.join();
}

TEST_F(BacklogTest, AClientThatReadsNothingStopsTheText) {
  Sock client, served;
  compositor_.connectClient(&client, &served);
  ClientBacklog backlog(path_, std::chrono::milliseconds(100));
  backlog.start();
  Compositor::send(served, 1u << 20);
  auto err = backlog.waitForRoom(notStopping);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.text(),
      "the window in front read none of its keys for 100 ms; the rest of the text is not typed");
}

TEST_F(BacklogTest, AQueueLongBeforeTheTextHoldsNothingBack) {
  // A hung window behind, whose queue filled before the text began.
  Sock hung, hungServed, client, served;
  compositor_.connectClient(&hung, &hungServed);
  compositor_.connectClient(&client, &served);
  Compositor::send(hungServed, 1u << 20);
  ClientBacklog backlog(path_, std::chrono::milliseconds(100));
  backlog.start();
  EXPECT_FALSE(backlog.waitForRoom(notStopping));
  // A client connected since, behind: held back.
  Sock late, lateServed;
  compositor_.connectClient(&late, &lateServed);
  Compositor::send(lateServed, 1u << 20);
  EXPECT_TRUE(backlog.waitForRoom(notStopping));
}

TEST_F(BacklogTest, NoCompositorSocketHoldsNothingBack) {
  ClientBacklog backlog(path_ + "-gone", std::chrono::milliseconds(100));
  backlog.start();
  EXPECT_FALSE(backlog.watching());
  EXPECT_FALSE(backlog.waitForRoom(notStopping));
}

}  // namespace
}  // namespace agent
