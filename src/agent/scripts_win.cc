#include "agent/scripts.h"

namespace agent {

// The examples are commands as cmd.exe runs them.
constexpr char kTemplate[] =
    "# KESTU8 Deck scripts: one per line, a name, an equals sign, and the command to run.\n"
    "# Only the scripts listed here can be run from the deck, so keep this file private.\n"
    "# Edit and save: the Show sees the change the next time it asks, or on Refresh on its "
    "setup page.\n"
    "#\n"
    "# Backup = robocopy \"C:\\Users\\me\\Documents\" \"D:\\Backup\\Documents\" /MIR\n"
    "# Lights = \"C:\\Tools\\lights.exe\" --scene evening\n";
static_assert(sizeof kTemplate - 1 == 389, "the template is 389 bytes");

const char* const kScriptsTemplate = kTemplate;

}  // namespace agent
