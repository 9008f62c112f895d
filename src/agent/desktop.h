#pragma once
// The agent on a desktop that has a place for it. On Windows: the background mode (no
// console window, the log in a file of the agent folder, an icon in the notification area
// with the pairing details and Quit) and one agent per user and folder. Elsewhere the
// agent is the console program it always is, and these do nothing.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace agent {

/// Whether -background is offered here.
extern const bool kBackgroundMode;

/// Started with -background: unless this is already the copy without a console, starts
/// that copy with the same command line and sets *thisEnds (this one then ends with status
/// 0). In that copy, the log goes to the folder's log file.
base::Error enterBackground(const std::filesystem::path& dir, bool* thisEnds);

/// When an agent already runs for this user and folder, asks it to show its pairing
/// details and returns true (this one then ends with status 0). Otherwise this one is
/// the running agent from now on.
bool showRunning(const std::filesystem::path& dir);

/// What the pairing details and the icon show.
struct Details {
  std::string name;
  std::string key;
  std::string listening;
  std::string scriptsPath;
  /// Empty when keys can be pressed, else the reason.
  std::string keysProblem;
  /// The options a start at sign-in carries.
  std::vector<std::string> carried;
};

/// After the banner: shows the details when a second start asks; in background mode the
/// icon and its menu too. quit withdraws what the agent announced (it runs on Quit, after
/// which the process ends with status 0).
void startDesktop(const std::filesystem::path& dir, Details details, bool background,
                  std::function<void()> quit);

/// One line for the banner when the system's firewall blocks this program, with the fix;
/// empty when it does not, or where that can't be read.
std::string firewallLine();

}  // namespace agent
