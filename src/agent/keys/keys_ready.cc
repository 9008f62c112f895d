#include "agent/keys/keys_ready.h"

#include "base/text.h"

namespace agent {
namespace {

base::Error screenNotOurs() {
  return base::Error(
      "keys can't reach the screen now: it is locked or shows a sign-in or permission "
      "prompt; unlock it or answer the prompt, then try again");
}

base::Error otherDesktop(const std::string& own, const std::string& input) {
  return base::Error("keys can't reach the screen: the agent runs on the desktop " +
                     base::quote(own) + " and the screen shows " + base::quote(input) +
                     "; start the agent on the desktop you use");
}

base::Error noWindow() {
  return base::Error(
      "no window is in front to take the keys: click the window that should get them, "
      "then try again");
}

base::Error higherRights(const std::string& program) {
  std::string which = program.empty() ? "" : " (" + program + ")";
  return base::Error("the window in front" + which +
                     " runs with higher rights than the agent, so Windows drops keys sent "
                     "to it: bring another window to the front");
}

// Where UOI_IO is not answered, the input desktop must open and carry our desktop's name.
base::Error checkDesktop(KeyTargetCalls& calls) {
  Answer takes = calls.desktopTakesInput();
  if (takes == Answer::kYes) return {};
  std::string input = calls.inputDesktop();
  if (input.empty()) return screenNotOurs();
  // The secure desktop's and the secure screen saver's, should they open.
  if (base::equalFold(input, "Winlogon") || base::equalFold(input, "Screen-saver")) {
    return screenNotOurs();
  }
  std::string own = calls.ownDesktop();
  // Desktop names are case-insensitive.
  bool same = base::equalFold(own, input);
  if (takes == Answer::kUnknown && (own.empty() || same)) return {};
  if (own.empty() || same) return screenNotOurs();
  return otherDesktop(own, input);
}

// The window in front is missing for a moment while the focus moves, and its process
// may have just ended: ask again for a short while.
bool findForeground(KeyTargetCalls& calls, WindowOwner* owner) {
  for (std::chrono::milliseconds waited{0};; waited += kForegroundPoll) {
    uintptr_t window = calls.foregroundWindow();
    if (window != 0 && calls.windowOwner(window, owner)) return true;
    if (waited >= kForegroundWait) return false;
    calls.pause(kForegroundPoll);
  }
}

}  // namespace

bool outranks(const Rights& target, const Rights& own) {
  if (target.integrity != 0 && own.integrity != 0 && target.integrity > own.integrity) {
    return true;
  }
  // Integrity alone misses an elevated window beside a limited agent at the same level.
  return target.elevated == Answer::kYes && own.elevated == Answer::kNo;
}

base::Error checkKeyTarget(KeyTargetCalls& calls) {
  if (auto err = checkDesktop(calls)) return err;
  WindowOwner owner;
  if (!findForeground(calls, &owner)) return noWindow();
  Rights own = calls.ownRights();
  if (!own.uiAccess && outranks(owner.rights, own)) return higherRights(owner.program);
  return {};
}

}  // namespace agent
