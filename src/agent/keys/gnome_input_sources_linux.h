#pragma once
// The input source the user has active on GNOME Shell, as the shell records it in
// org.gnome.desktop.input-sources: the compositor's portal does not say which group of a
// keymap with several layouts is active, and the compositor tells it only to the window
// with the keyboard.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace agent {

/// A source as GNOME lists them: its type ("xkb", "ibus") and id ("us", "ru", "fr+azerty").
using InputSource = std::pair<std::string, std::string>;

/// The group of the shell's keymap that the active source is: GNOME Shell puts the
/// keyboard layouts of `sources` in its keymap three at a time, in order (the fourth
/// group is kept for the language of its menus), and lists the active source first in
/// `mru` once it has been used. -1 when it can't be told (an input method is active).
int activeSourceGroup(const std::vector<InputSource>& sources, const std::vector<InputSource>& mru);

/// The group of the active source on this desktop, read from GSettings now; -1 when the
/// desktop keeps no input sources (not GNOME Shell), or it can't be told.
int gnomeActiveGroup();

}  // namespace agent
