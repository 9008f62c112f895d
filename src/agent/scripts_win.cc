#include "agent/scripts.h"

namespace agent {

// The examples are commands as cmd.exe runs them. Line ends are CR LF, which every
// Notepad shows as lines (before Windows 10 1809 it showed LF alone as one long line).
constexpr char kTemplate[] =
    "# KESTU8 Deck scripts: one per line, a name, an equals sign, and the command to run.\r\n"
    "# Only the scripts listed here can be run from the deck, so keep this file private.\r\n"
    "# Edit and save: the Show sees the change the next time it asks, or on Refresh on its "
    "setup page.\r\n"
    "#\r\n"
    "# Backup = robocopy \"C:\\Users\\me\\Documents\" \"D:\\Backup\\Documents\" /MIR\r\n"
    "# Lights = \"C:\\Tools\\lights.exe\" --scene evening\r\n";
static_assert(sizeof kTemplate - 1 == 395, "the template is 395 bytes");

const char* const kScriptsTemplate = kTemplate;

}  // namespace agent
