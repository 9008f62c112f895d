// The reader over a text in memory (for the fuzz target) must keep the file reader's
// rules exactly: the same entries and the same error for the same bytes.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/scripts.h"
#include "base/env.h"
#include "base/testing_temp_dir.h"

namespace agent {
namespace {

using base::TempDir;

TEST(ParseScripts, SameAsTheFile) {
  std::string many;
  for (int i = 0; i < 502; i++) many += "s" + std::to_string(i) + " = true\n";
  const std::string texts[] = {
      "",
      kScriptsTemplate,
      "\xEF\xBB\xBF"
      "Backup = echo backup\r\n# c\nLights=echo lights\nBackup = dup\n = x\ny =\nno\n",
      "  Spaced  =  a = b  \nlast line without a break = ok",
      std::string(101, 'n') + "=long name\n" + std::string(100, 'm') + "=fits\n",
      "a = 1\n" + std::string(65535, 'x') + "\nb = 2\n",
      "a = 1\n" + std::string(65536, 'x') + "\nb = 2\n",
      "a = 1\n" + std::string(70000, 'x'),
      many,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    TempDir d;
    { std::ofstream(d / "scripts.txt", std::ios::binary) << text; }
    std::vector<Script> fromFile, fromText;
    base::Error fileErr = readScripts(d.held(), kScriptsFile, &fromFile);
    base::Error textErr = parseScripts(text, &fromText);
    EXPECT_EQ(fromText, fromFile);
    EXPECT_EQ(textErr, fileErr);
  }
}

}  // namespace
}  // namespace agent
