#include "agent/open.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace agent {

namespace {

// A child prepared to start: its program, its arguments and whether the search path
// finds the program.
struct Child {
  std::string program;
  std::vector<std::string> args;
  bool search = false;
  bool newSession = false;
};

// Starts the child with the null device for its standard streams and nothing else of
// the agent's open files (its sockets above all), then leaves a detached task to reap it.
base::Error start(const Child& child) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attrs;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attrs);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (child.newSession) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attrs, &none);
  posix_spawnattr_setsigdefault(&attrs, &all);
  posix_spawnattr_setflags(&attrs, flags);

  std::vector<char*> argv;
  for (const std::string& a : child.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int err = child.search
                ? posix_spawnp(&pid, child.program.c_str(), &actions, &attrs, argv.data(), environ)
                : posix_spawn(&pid, child.program.c_str(), &actions, &attrs, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  if (err != 0) return base::Error("starting " + child.program + ": " + std::strerror(err));
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

base::Error invalidArgument() { return base::Error("invalid argument"); }

}  // namespace

base::Error shellOpen(const std::string& target) {
  if (target.find('\0') != std::string::npos) return invalidArgument();
  // Straight to xdg-open, no shell between: the target is one argument whatever it holds.
  return start({"xdg-open", {"xdg-open", target}, true, false});
}

base::Error runScript(const std::string& command) {
  if (command.find('\0') != std::string::npos) return invalidArgument();
  return start({"/bin/sh", {"sh", "-c", command}, false, true});
}

}  // namespace agent
