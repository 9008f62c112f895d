#include "agent/apps/open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace agent {
namespace {

namespace fs = std::filesystem;

std::string waitForText(const fs::path& p, std::string_view end, std::chrono::seconds limit) {
  auto stop = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < stop) {
    std::ifstream in(p);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) {
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

TEST(RunScriptLinux, OwnSessionNullStreamsNoInheritedFiles) {
  fs::path dir = fs::temp_directory_path() / ("deck-run-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "out.txt";
  // A file the agent holds open without close-on-exec must not reach the script.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  ASSERT_EQ(::dup2(leak, 50), 50);
  // find takes the shell's place with the shell's descriptors untouched, and lists them.
  std::string cmd =
      "exec find /proc/self/fd/ -mindepth 1 -maxdepth 1 -fprintf '" + out.string() + "' '%f %l\\n'";
  ASSERT_TRUE(runScript(cmd).ok());
  fs::path sessionOut = dir / "session.txt";
  ASSERT_TRUE(runScript("echo $(cut -d' ' -f6 /proc/$$/stat) $$ > '" + sessionOut.string() +
                        "'; echo done >> '" + sessionOut.string() + "'")
                  .ok());
  std::string session = waitForText(sessionOut, "done\n", std::chrono::seconds(10));
  std::string text;
  auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < stop) {
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (std::count(text.begin(), text.end(), '\n') >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(leak);
  ::close(50);
  std::istringstream lines(text);
  std::vector<std::string> fds;
  for (std::string line; std::getline(lines, line);) {
    std::string target = line.substr(line.find(' ') + 1);
    // find's own: the output file, the folder it reads and the one it started in.
    if (target == out.string() || target.rfind("/proc/", 0) == 0 ||
        target == fs::current_path().string()) {
      continue;
    }
    fds.push_back(line);
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"})) << text;
  std::istringstream s(session);
  std::string sid, pid;
  s >> sid >> pid;
  EXPECT_FALSE(sid.empty());
  EXPECT_EQ(sid, pid);
  fs::remove_all(dir);
}

TEST(RunScriptLinux, RepliesBeforeTheScriptEnds) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runScript("sleep 3").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ShellOpenLinux, Refusals) {
  // Opening what passes reaches the desktop's own handlers; the process tests do that in
  // private folders. These never get that far.
  for (std::string target :
       {std::string("a\0b", 3), std::string("/usr/share/applications/a\0.desktop", 34),
        std::string("mailto:someone@example.com"), std::string("file:///etc/passwd"),
        std::string("relative.desktop"), std::string()}) {
    EXPECT_EQ(shellOpen(target).text(), "invalid argument") << target;
  }
  EXPECT_EQ(runScript(std::string("a\0b", 3)).text(), "invalid argument");
}

}  // namespace
}  // namespace agent
