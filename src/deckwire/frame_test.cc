/*
 * Checks writeFrame and readFrame against FakeStream, which keeps the writes made to it and the
 * position reached in its input. The write tests compare exact bytes; the read tests also look at
 * what is left unread, because a readFrame that took a byte too many would damage the next record.
 */
#include <gtest/gtest.h>

#include "deckwire/deckwire.h"
#include "deckwire/testing_stream.h"

namespace deckwire {
namespace {

std::string header(uint32_t n) {
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

TEST(Frame, WriteIsOneCall) {
  // 65552 is the largest message with its 16-byte tag. An empty body can be written, though
  // readFrame refuses a length of 0.
  for (size_t n : {size_t(0), size_t(1), size_t(300), size_t(65552)}) {
    FakeStream s;
    std::string body(n, 'x');
    ASSERT_FALSE(writeFrame(s, body));
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0], header(uint32_t(n)) + body);
  }
}

TEST(Frame, WriteErrorPassesThrough) {
  FakeStream s;
  s.writeError = base::Error("write: timed out", base::Error::Kind::kTimeout);
  EXPECT_EQ(writeFrame(s, "abc"), s.writeError);
  EXPECT_TRUE(s.output.empty());
}

TEST(Frame, ReadTakesExactlyOneRecord) {
  FakeStream s(header(3) + "abc" + header(1) + "z" + "rest");
  std::string body;
  ASSERT_FALSE(readFrame(s, &body));
  EXPECT_EQ(body, "abc");
  // The 16 bytes of input less 7 for the first record leave 9; the second takes 5 more.
  EXPECT_EQ(s.unread(), 9u);
  ASSERT_FALSE(readFrame(s, &body));
  EXPECT_EQ(body, "z");
  EXPECT_EQ(s.unread(), 4u);
}

TEST(Frame, ReadLimits) {
  struct Case {
    uint32_t n;
    const char* error;  // null: the record is read in full
  };
  // 65600 is kMaxRecord and 65601 the first length refused; the two largest would be negative if
  // the length were held in a signed 32-bit number.
  const Case cases[] = {
      {0, "deckwire: a record of 0 bytes"},
      {1, nullptr},
      {65600, nullptr},
      {65601, "deckwire: a record of 65601 bytes"},
      {0x80000000u, "deckwire: a record of 2147483648 bytes"},
      {0xFFFFFFFFu, "deckwire: a record of 4294967295 bytes"},
  };
  for (const Case& c : cases) {
    // A full body follows (or a little, for refused lengths) and then a trailer, so we
    // see that nothing beyond the header or the record is read.
    const size_t bodyLen = c.error ? 16 : c.n;
    FakeStream s(header(c.n) + std::string(bodyLen, 'b') + "tail");
    // Old content shows that a refused read leaves the body empty, not stale.
    std::string body = "old";
    base::Error e = readFrame(s, &body);
    if (c.error) {
      EXPECT_EQ(e.text(), c.error);
      EXPECT_EQ(e.kind(), base::Error::Kind::kOther);
      EXPECT_EQ(s.readPos, 4u) << c.n;
      EXPECT_TRUE(body.empty());
    } else {
      ASSERT_FALSE(e) << e.text();
      EXPECT_EQ(body.size(), c.n);
      EXPECT_EQ(s.unread(), 4u);
    }
  }
}

TEST(Frame, CutShortGivesTheStreamsError) {
  const std::string cases[] = {
      "",
      header(5).substr(0, 2),
      header(5).substr(0, 3),
      header(5) + "ab",
      header(65600) + std::string(1000, 'x'),
  };
  for (const std::string& in : cases) {
    FakeStream s(in);
    std::string body;
    base::Error e = readFrame(s, &body);
    EXPECT_EQ(e.kind(), base::Error::Kind::kClosed) << in.size();
    EXPECT_EQ(e.text(), "fake stream: end of stream");
  }
}

TEST(Frame, RoundTrip) {
  FakeStream s;
  // The body of zero bytes at the limit shows that neither side treats a zero as an end.
  const std::string bodies[] = {"a", std::string(65600, '\0'), "{\"ok\":true}"};
  for (const std::string& b : bodies) ASSERT_FALSE(writeFrame(s, b));
  FakeStream r(s.output);
  for (const std::string& b : bodies) {
    std::string got;
    ASSERT_FALSE(readFrame(r, &got));
    EXPECT_EQ(got, b);
  }
  EXPECT_EQ(r.unread(), 0u);
}

}  // namespace
}  // namespace deckwire
