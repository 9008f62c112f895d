#include "base/files.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "base/env.h"
#include "base/testing_temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(Utf8Paths, RoundTrip) {
  const std::string name =
      "K\xc3\xbc"
      "che \xe2\x82\xac";
  fs::path p = pathFromUtf8(name);
  EXPECT_EQ(p.native(), std::wstring(L"K\u00fcche \u20ac"));
  EXPECT_EQ(pathToUtf8(p), name);
}

}  // namespace
}  // namespace base
