#pragma once
// Whether synthetic keys would reach a window now. Windows takes keys it then drops
// without a word (a locked screen, a window of a more privileged process, no window in
// front), so the agent asks first and says why instead. The decision is written over a
// small set of system calls, so that it is tested with a table of answers.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace agent {

/// An answer the system may also fail to give.
enum class Answer { kNo, kYes, kUnknown };

/// What a process's token says of its rights over other windows.
struct Rights {
  uint32_t integrity = 0;  ///< the mandatory level's RID (0x2000 Medium, 0x3000 High); 0 unread
  Answer elevated = Answer::kUnknown;
  bool uiAccess = false;  ///< may send to any window, whatever its level
};

/// The process behind a window.
struct WindowOwner {
  std::string program;  ///< its file name, such as "Taskmgr.exe"; empty when unread
  Rights rights;        ///< unread fields stay unknown
};

/// The system calls the decision asks, in the order it asks them.
class KeyTargetCalls {
 public:
  virtual ~KeyTargetCalls() = default;
  /// Whether the desktop the agent runs on is the one that takes input (UOI_IO).
  virtual Answer desktopTakesInput() = 0;
  /// The name of the desktop the agent runs on; empty when unread.
  virtual std::string ownDesktop() = 0;
  /// The input desktop's name; empty when it cannot be opened, as the secure desktop
  /// (sign-in, lock screen, elevation prompt) cannot.
  virtual std::string inputDesktop() = 0;
  /// The window in front, 0 for none. The bare desktop window counts as none.
  virtual uintptr_t foregroundWindow() = 0;
  /// Waits before the window in front is asked again.
  virtual void pause(std::chrono::milliseconds how_long) = 0;
  /// This process's rights.
  virtual Rights ownRights() = 0;
  /// The process behind a window; false when the window or its process is gone.
  virtual bool windowOwner(uintptr_t window, WindowOwner* out) = 0;
};

/// How long the window in front may be missing while the focus moves.
constexpr std::chrono::milliseconds kForegroundWait{250};
constexpr std::chrono::milliseconds kForegroundPoll{25};

/// Decides, in this order: our desktop takes input; a window is in front; unless we have
/// UIAccess, that window's process is not more privileged than ours. An error says why
/// keys would not arrive and what to do.
base::Error checkKeyTarget(KeyTargetCalls& calls);

/// Whether a process with rights `target` is out of reach of one with rights `own`.
/// Only what both tokens answered counts: an unread field never refuses on its own.
bool outranks(const Rights& target, const Rights& own);

}  // namespace agent
