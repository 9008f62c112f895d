#include "agent/os.h"

#include <windows.h>

#include "base/wide_win.h"

namespace agent {

const char* const kOS = "windows";
const char* const kAgentFolder = "KESTU8 Deck";

// Windows gives every account every port; WSAEACCES is a port the system keeps for itself
// (the excluded ranges of Hyper-V and WinNAT) or one another program holds alone.
std::string portDeniedHint(uint16_t) {
  return "Windows keeps this port for another use, or another program holds it alone; use "
         "another -port";
}

std::string fullRightsWarning() {
  base::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return "";
  TOKEN_ELEVATION elevation{};
  DWORD len = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &len) ||
      !elevation.TokenIsElevated)
    return "";
  return "running as administrator: the scripts and whatever the deck starts run with "
         "administrator rights too; a normal account is safer";
}

void endOnSignals(std::function<void()>) {}

}  // namespace agent
