/*
 * Checks how desktop entries become a catalogue and when the default list of data folders is
 * supplied. The entries are made up in memory and their paths are only compared as text, so
 * neither GIO nor any real desktop file is needed. The tests share one folder list, whose order
 * decides which of several entries with one name is kept.
 */
#include "agent/apps/desktop_linux.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

// Position is priority: a file under the first folder ranks 0, under the second 1, under the third
// 2, and anywhere else 3. The slash ending the second entry is there to show that it does not
// upset the match.
const std::vector<std::string> kDirs = {"/home/me/.local/share", "/usr/local/share/", "/usr/share"};

DesktopEntry entry(std::string name, std::string id, std::string file, bool shown = true) {
  return {std::move(name), std::move(id), std::move(file), shown};
}

// An entry is dropped for being hidden, for a word skipApp refuses, or for having no name. The one
// in the "kde4" subfolder stays, with its full path as the target.
TEST(DesktopCatalogue, WhatIsKept) {
  AppTable got = desktopCatalogue(
      {
          entry("Files", "org.files.desktop", "/usr/share/applications/org.files.desktop"),
          entry("Settings Daemon", "daemon.desktop", "/usr/share/applications/daemon.desktop",
                false),
          entry("Uninstall Files", "un.desktop", "/usr/share/applications/un.desktop"),
          entry("Help", "help.desktop", "/usr/share/applications/help.desktop"),
          entry("", "noname.desktop", "/usr/share/applications/noname.desktop"),
          entry("Küche", "kueche.desktop", "/usr/share/applications/kde4/kueche.desktop"),
      },
      kDirs);
  EXPECT_EQ(got, (AppTable{{"Files", "/usr/share/applications/org.files.desktop"},
                           {"Küche", "/usr/share/applications/kde4/kueche.desktop"}}));
}

TEST(DesktopCatalogue, TheFirstOfANameWins) {
  struct Case {
    const char* why;
    std::vector<DesktopEntry> entries;
    std::string winner;
  };
  // In the first case the ranks are 2 and 0, so the user's file wins although "a-mail" sorts
  // before "z-mail"; ids count only when ranks are equal. The hidden entry has the better rank, 1
  // against 2, but is passed over before it can claim the name. Folders are compared by whole path
  // components, so "applications-old" matches none and ranks 3.
  const Case cases[] = {
      {"the user's own folder before the system's, whatever the ids",
       {entry("Mail", "a-mail.desktop", "/usr/share/applications/a-mail.desktop"),
        entry("Mail", "z-mail.desktop", "/home/me/.local/share/applications/z-mail.desktop")},
       "/home/me/.local/share/applications/z-mail.desktop"},
      {"earlier folders of the list first, a trailing slash or not",
       {entry("Mail", "a.desktop", "/usr/share/applications/a.desktop"),
        entry("Mail", "b.desktop", "/usr/local/share/applications/b.desktop")},
       "/usr/local/share/applications/b.desktop"},
      {"within a folder, the smaller id, in whichever order GIO gave them",
       {entry("Mail", "mail-b.desktop", "/usr/share/applications/mail-b.desktop"),
        entry("Mail", "mail-a.desktop", "/usr/share/applications/mail-a.desktop")},
       "/usr/share/applications/mail-a.desktop"},
      {"a hidden entry does not take the name",
       {entry("Mail", "a.desktop", "/usr/local/share/applications/a.desktop", false),
        entry("Mail", "b.desktop", "/usr/share/applications/b.desktop")},
       "/usr/share/applications/b.desktop"},
      {"a file outside the folders comes last",
       {entry("Mail", "a.desktop", "/opt/elsewhere/a.desktop"),
        entry("Mail", "b.desktop", "/usr/share/applications/b.desktop")},
       "/usr/share/applications/b.desktop"},
      {"a folder that merely starts like another is not inside it",
       {entry("Mail", "a.desktop", "/usr/share/applications-old/a.desktop"),
        entry("Mail", "b.desktop", "/usr/share/applications/b.desktop")},
       "/usr/share/applications/b.desktop"},
  };
  for (const Case& c : cases) {
    // Each case runs in both input orders, because the winner must come from the sort and not from
    // the order of arrival.
    for (bool reversed : {false, true}) {
      std::vector<DesktopEntry> entries = c.entries;
      if (reversed) std::reverse(entries.begin(), entries.end());
      EXPECT_EQ(desktopCatalogue(entries, kDirs), (AppTable{{"Mail", c.winner}})) << c.why;
    }
  }
}

// Names are compared byte for byte, so neither entry displaces the other.
TEST(DesktopCatalogue, NamesDifferingInCaseAreTwoApps) {
  AppTable got = desktopCatalogue({entry("mail", "a.desktop", "/usr/share/applications/a.desktop"),
                                   entry("Mail", "b.desktop", "/usr/share/applications/b.desktop")},
                                  kDirs);
  EXPECT_EQ(got.size(), 2u);
}

TEST(DataDirs, ExportFoldersOnlyWhereTheSessionGaveNone) {
  EXPECT_EQ(dataDirsWithExports("", "/home/me/.local/share"),
            "/home/me/.local/share/flatpak/exports/share:/var/lib/flatpak/exports/share:"
            "/usr/local/share:/usr/share:/var/lib/snapd/desktop");
  // An empty answer means that the session's own list is to be left as it is, not that there are
  // no folders.
  EXPECT_EQ(dataDirsWithExports("/usr/share", "/home/me/.local/share"), "");
}

}  // namespace
}  // namespace agent
