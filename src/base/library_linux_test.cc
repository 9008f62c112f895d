/*
 * Runs loadLibrary on a name that cannot be opened and on the C maths library, checking the exact
 * error texts, the untouched slots after a failure, and the filled ones after a success.
 */
#include "base/library.h"

#include <gtest/gtest.h>

#include <cmath>

namespace base {
namespace {

TEST(Library, FailuresNameTheLibraryAndItsPackage) {
  decltype(&::cos) cosine = nullptr;
  decltype(&::sin) sine = nullptr;
  struct Case {
    const char* name;
    const char* soname;
    const char* symbol;
    const char* want;
  } cases[] = {
      {"missing library", "libdeck-none.so.7", "cos",
       "libdeck-none.so.7 is not installed (package libdeck-none7)"},
      {"missing symbol", "libm.so.6", "deck_none",
       "libm.so.6 lacks deck_none (package libdeck-none7 is too old)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // sin comes first so that, in the missing symbol case, one lookup has already succeeded when
    // the second fails.
    Error err = loadLibrary(c.soname, "libdeck-none7", {{"sin", &sine}, {c.symbol, &cosine}});
    EXPECT_EQ(err.text(), c.want);
    // All or none: the symbol found before the missing one is not written either.
    EXPECT_EQ(sine, nullptr);
    EXPECT_EQ(cosine, nullptr);
  }
}

TEST(Library, SymbolsAreWrittenWithTheirTypes) {
  decltype(&::cos) cosine = nullptr;
  const int* signgamValue = nullptr;  // data, not a function
  ASSERT_TRUE(
      loadLibrary("libm.so.6", "libc6", {{"cos", &cosine}, {"signgam", &signgamValue}}).ok());
  ASSERT_NE(cosine, nullptr);
  // Calling through the pointer shows that it has the right address and type; cos(0) is exactly 1.
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_NE(signgamValue, nullptr);
}

}  // namespace
}  // namespace base
