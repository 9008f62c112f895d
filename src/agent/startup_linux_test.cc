#include "agent/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/testing_env.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

TEST(DesktopExec, Quoting) {
  struct Case {
    std::string program;
    std::vector<std::string> options;
    std::string want;
  } cases[] = {
      {"/usr/bin/kestu8-deck", {}, "/usr/bin/kestu8-deck"},
      {"/opt/my deck/kestu8-deck",
       {"-name=My Den", "-port=5000"},
       R"("/opt/my deck/kestu8-deck" "-name=My Den" -port=5000)"},
      {"/d", {"-name=$HOME"}, R"(/d "-name=\\$HOME")"},
      {"/d", {"-name=a\"b`c"}, R"(/d "-name=a\\"b\\`c")"},
      {"/d", {R"(-dir=/a\b)"}, R"(/d "-dir=/a\\\\b")"},
      {"/d", {"-name=100%"}, "/d -name=100%%"},
      {"/d", {"-name=it's"}, R"(/d "-name=it's")"},
      {"/d", {"-name=a\nb"}, R"(/d "-name=a\nb")"},
      {"/d", {""}, R"(/d "")"},
      {"/d",
       {"-name=K\xC3\xBC"
        "che"},
       "/d -name=K\xC3\xBC"
       "che"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopExec(c.program, c.options), c.want) << c.want;
}

TEST(SetStartup, AutostartEntry) {
  fs::path config = fs::temp_directory_path() / ("deck-autostart-" + std::to_string(getpid()));
  base::ScopedEnv env("XDG_CONFIG_HOME", config.string());
  fs::path entry = config / "autostart" / "kestu8-deck.desktop";

  ASSERT_TRUE(setStartup(true, {"-name=My Den", "-port=5000"}).ok());
  std::string program;
  ASSERT_TRUE(base::programPath(&program).ok());
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=KESTU8 Deck\nExec=" +
                      desktopExec(program, {"-name=My Den", "-port=5000"}) + "\n");
  EXPECT_NE(text.find(" \"-name=My Den\" -port=5000\n"), std::string::npos);

  EXPECT_TRUE(setStartup(false, {}).ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(setStartup(false, {}).ok());

  fs::remove_all(config);
}

}  // namespace
}  // namespace agent
