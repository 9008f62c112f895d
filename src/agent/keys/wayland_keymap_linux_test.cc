#include "agent/keys/wayland_keymap_linux.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace agent {
namespace {

// A memory file holding data, grown to length (sparse) when that is longer.
int memFile(const std::string& data, off_t length) {
  int fd = memfd_create("keymap-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  if (length > static_cast<off_t>(data.size())) {
    EXPECT_EQ(ftruncate(fd, length), 0);
  }
  return fd;
}

TEST(WaylandKeymapTest, FilesAreReadWithinTheirSizeAndTheCap) {
  const std::string keymap = "xkb_keymap { xkb_keycodes { <AE01> = 10; }; };";
  struct Case {
    const char* what;
    off_t fileBytes;
    uint32_t said;
    const char* why;  // a part of the refusal; null for read
  } cases[] = {
      {"as said, with its zero", static_cast<off_t>(keymap.size() + 1),
       static_cast<uint32_t>(keymap.size() + 1), nullptr},
      {"shorter than said", 4096, 65536, "its file holds 4096"},
      {"over the cap", 256 << 20, 256u << 20, "over the 1048576 taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = memFile(keymap, c.fileBytes);
    std::string text = "before";
    base::Error err = readKeymapFile(fd, c.said, &text);
    close(fd);
    if (!c.why) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(text, keymap);
    } else {
      EXPECT_NE(err.text().find(c.why), std::string::npos) << err.text();
      EXPECT_EQ(text, "before");
    }
  }
}

TEST(WaylandKeymapTest, KeyCodesPastAKeyboardsAreRefused) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"<ESC> = 9; <I708> = 708; <CAPS>=66;", true},
      {"<FAR> = 1024;", false},
      {"<FAR>=40000000;", false},
      {"<FAR> = 0x2625A00;", false},
      {"<FAR> // a comment\n = # another\n 99999999999999999999999;", false},
      {"alias <AC12> = <BKSL>; indicator 1 = \"Caps Lock\";", true},
      {"key <AE01> { [ 1, exclam ] }; action= SetGroup(group=+1);", true},
  };
  for (const Case& c : cases) {
    base::Error err = checkKeycodes(c.text);
    EXPECT_EQ(err.ok(), c.ok) << c.text << ": " << err.text();
  }
}

}  // namespace
}  // namespace agent
