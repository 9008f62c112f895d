#pragma once
// The app catalogue from the desktop's entries, as GIO lists them, and the folders it
// looks in.
#include <string>
#include <string_view>
#include <vector>

#include "agent/apps/apps.h"

namespace agent {

/// One app as GIO lists it.
struct DesktopEntry {
  std::string name;   ///< its localised name
  std::string id;     ///< its desktop file id, "org.example.App.desktop"
  std::string file;   ///< the desktop file, the target that launches it
  bool shown = true;  ///< false for NoDisplay, OnlyShowIn another desktop, ...
};

/// The catalogue from the entries: the shown ones with a name skipApp lets through; of
/// several with one name, the first in folder order (dataDirs, each holding an
/// "applications" folder), then in the byte order of their ids.
AppTable desktopCatalogue(std::vector<DesktopEntry> entries,
                          const std::vector<std::string>& dataDirs);

/// The XDG_DATA_DIRS that lists the Flatpak and Snap exports beside the usual folders,
/// when the session gave none (dataDirs empty); empty when the session's list stands.
std::string dataDirsWithExports(std::string_view dataDirs, std::string_view dataHome);

}  // namespace agent
