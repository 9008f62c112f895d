#include "agent/scripts.h"

namespace agent {

// The examples are commands as /bin/sh runs them.
const char* const kScriptsTemplate =
    "# KESTU8 Deck scripts: one per line, a name, an equals sign, and the command to run.\n"
    "# Only the scripts listed here can be run from the deck, so keep this file private.\n"
    "# Edit and save: the Show sees the change the next time it asks, or on Refresh on its "
    "setup page.\n"
    "#\n"
    "# Backup = rsync -a --delete \"$HOME/Documents/\" /media/backup/Documents/\n"
    "# Lights = \"$HOME/bin/lights\" --scene evening\n";

}  // namespace agent
