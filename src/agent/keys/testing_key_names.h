#pragma once
// The canonical key names as the tests know them, written out apart from the tables
// under test, so a name the tables lose is caught.
#include <string>
#include <vector>

namespace agent {

// Every canonical key name: the four modifiers, letters, digits, the named keys, F1-F24.
inline std::vector<std::string> canonicalNames() {
  std::vector<std::string> names = {"ctrl", "shift", "alt", "win"};
  for (char c = 'a'; c <= 'z'; c++) names.emplace_back(1, c);
  for (char c = '0'; c <= '9'; c++) names.emplace_back(1, c);
  for (int n = 1; n <= 24; n++) names.push_back("f" + std::to_string(n));
  for (const char* n : {"enter",        "esc",
                        "tab",          "space",
                        "backspace",    "delete",
                        "insert",       "home",
                        "end",          "pageup",
                        "pagedown",     "up",
                        "down",         "left",
                        "right",        "printscreen",
                        "minus",        "equal",
                        "comma",        "period",
                        "slash",        "semicolon",
                        "quote",        "bracketleft",
                        "bracketright", "backslash",
                        "grave",        "media_play_pause",
                        "media_next",   "media_previous",
                        "media_stop",   "volume_up",
                        "volume_down",  "volume_mute"})
    names.push_back(n);
  return names;
}

}  // namespace agent
