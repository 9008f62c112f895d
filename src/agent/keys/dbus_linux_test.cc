#include "agent/keys/dbus_linux.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

// libdbus aborts the process on a read of the wrong type: each reader refuses every
// argument but its own, and a refusal leaves the reader where it was.
TEST(BusReader, ReadsOnlyItsOwnType) {
  ASSERT_TRUE(loadDBus().ok());
  BusMessage m = BusMessage::methodCall("org.example", "/org/example", "org.example.I", "M");
  BusWriter w = m.write();
  w.string("text");
  w.uint32(7);
  w.objectPath("/a/b");
  w.int32(-1);
  w.options({{"s", "v"}, {"u", nullptr, 3}});

  enum Read { kString, kText, kUint32, kVariant, kArray, kEntry, kNone };
  const std::vector<Read> all = {kString, kText, kUint32, kVariant, kArray, kEntry};
  struct Case {
    const char* arg;
    Read accepts;  // kNone: no reader takes it, and it is skipped
  } cases[] = {
      {"string", kString}, {"uint32", kUint32}, {"object path", kText},
      {"int32", kNone},    {"a{sv}", kArray},
  };
  BusReader r = m.read();
  BusReader inside;
  std::string s;
  uint32_t u = 0;
  auto read = [&](Read how) {
    switch (how) {
      case kString:
        return r.readString(&s);
      case kText:
        return r.readText(&s);
      case kUint32:
        return r.readUint32(&u);
      case kVariant:
        return r.enter(DBUS_TYPE_VARIANT, &inside);
      case kArray:
        return r.enter(DBUS_TYPE_ARRAY, &inside);
      case kEntry:
        return r.enter(DBUS_TYPE_DICT_ENTRY, &inside);
      case kNone:
        return r.skip();
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    for (Read how : all) {
      // A text reader takes a string too.
      if (how != c.accepts && !(c.accepts == kString && how == kText)) {
        EXPECT_FALSE(read(how)) << how;
      }
    }
    EXPECT_TRUE(read(c.accepts));
  }
  EXPECT_EQ(s, "/a/b");
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(r.type(), DBUS_TYPE_INVALID);
  EXPECT_FALSE(r.readString(&s));
  EXPECT_FALSE(r.skip());

  // Inside the a{sv}: each entry a string key and a variant, read by its own type.
  BusReader entry, value;
  ASSERT_TRUE(inside.enter(DBUS_TYPE_DICT_ENTRY, &entry));
  EXPECT_FALSE(entry.enter(DBUS_TYPE_VARIANT, &value));
  ASSERT_TRUE(entry.readString(&s));
  EXPECT_EQ(s, "s");
  ASSERT_TRUE(entry.enter(DBUS_TYPE_VARIANT, &value));
  EXPECT_FALSE(value.readUint32(&u));
  ASSERT_TRUE(value.readString(&s));
  EXPECT_EQ(s, "v");
  ASSERT_TRUE(inside.enter(DBUS_TYPE_DICT_ENTRY, &entry));
  ASSERT_TRUE(entry.readString(&s));
  ASSERT_TRUE(entry.enter(DBUS_TYPE_VARIANT, &value));
  EXPECT_FALSE(value.readText(&s));
  ASSERT_TRUE(value.readUint32(&u));
  EXPECT_EQ(u, 3u);
  EXPECT_FALSE(inside.enter(DBUS_TYPE_DICT_ENTRY, &entry));
}

TEST(BusMessage, ObjectPaths) {
  ASSERT_TRUE(loadDBus().ok());
  for (const char* p : {"/", "/org/freedesktop/portal/desktop/session/1_42/deck"})
    EXPECT_TRUE(isObjectPath(p)) << p;
  for (const char* p : {"", "org/x", "/org/", "/a//b", "/a-b", "/\xc3\xa9"})
    EXPECT_FALSE(isObjectPath(p)) << p;
}

}  // namespace
}  // namespace agent
