#pragma once
// What the dispatcher needs of the computer. The real implementation plugs the keyboard,
// app catalogue, opening and running together; tests use a recording fake.
#include <memory>
#include <string>
#include <vector>

#include "agent/apps/apps.h"
#include "agent/keys/key_events.h"
#include "base/error.h"

namespace agent {

class System {
 public:
  virtual ~System() = default;
  /// The keyboard availability test of the banner and of hello.
  virtual bool keysAvailable() = 0;
  /// Whether keys pressed now would reach the window in front; the error says why not
  /// and what to do. Asked before a combination is pressed and before a text is taken.
  virtual base::Error keysReady() = 0;
  /// A note on the keyboard for the banner; empty for none.
  virtual std::string keysNote() { return {}; }
  /// Presses and releases a parsed combination.
  virtual base::Error pressCombo(const Combo& combo) = 0;
  virtual base::Error typeText(const std::string& text) = 0;
  /// Whether this keyboard can type every character of the text, asked before it is
  /// taken; the error names those it can't.
  virtual base::Error canType(const std::string&) { return {}; }
  /// Asks the shell to open a target; does not wait for it.
  virtual base::Error shellOpen(const std::string& target) = 0;
  /// Starts a script's command; does not wait for it.
  virtual base::Error runScript(const std::string& command) = 0;
  /// Builds the app catalogue (may take the query's 20 s).
  virtual AppTable listApps() = 0;
};

/// The computer this runs on.
std::unique_ptr<System> realSystem();

}  // namespace agent
