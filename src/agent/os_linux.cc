#include "agent/os.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace agent {

const char* const kOS = "linux";
const char* const kAgentFolder = "kestu8-deck";

std::string portDeniedHint(uint16_t port) {
  if (port >= 1024) return "";
  return "ports below 1024 need administrator rights; use -port 4470 or another above 1023";
}

std::string fullRightsWarning() {
  if (geteuid() != 0) return "";
  return "running as root: the scripts and whatever the deck starts run as root too; a normal "
         "account is safer";
}

void endOnSignals(std::function<void()> atEnd) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocked here, so every thread started later has them blocked too and only sigwait
  // takes them: atEnd may then lock and call what it likes.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, atEnd = std::move(atEnd)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    atEnd();
    // The status a signal-ended program has, for the shell and the service manager.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
  }).detach();
}

}  // namespace agent
