#include "base/files.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/access_list_win.h"
#include "base/env.h"
#include "base/files_win.h"
#include "base/log.h"
#include "base/testing_temp_dir.h"
#include "base/wide_win.h"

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

// Wine makes no reparse point of these tags, so the decision is tested on the tags alone.
TEST(ReparsePoints, OnlyThoseThatRedirectAreRefused) {
  constexpr DWORD kReparse = FILE_ATTRIBUTE_REPARSE_POINT, kDir = FILE_ATTRIBUTE_DIRECTORY;
  constexpr DWORD kCantAccess = ERROR_CANT_ACCESS_FILE;
  struct Case {
    const char* name;
    DWORD attributes, tag, want;
  } cases[] = {
      {"a plain file", FILE_ATTRIBUTE_ARCHIVE, 0, 0},
      {"a plain folder", kDir, 0, ERROR_DIRECTORY},
      {"a symbolic link", kReparse, IO_REPARSE_TAG_SYMLINK, kCantAccess},
      {"a junction", kReparse | kDir, IO_REPARSE_TAG_MOUNT_POINT, kCantAccess},
      {"a WSL link", kReparse, 0xA000001D, kCantAccess},
      {"an app execution alias", kReparse, IO_REPARSE_TAG_APPEXECLINK, kCantAccess},
      {"a OneDrive file", kReparse, IO_REPARSE_TAG_CLOUD, 0},
      {"a OneDrive file of another flavour", kReparse | FILE_ATTRIBUTE_OFFLINE,
       IO_REPARSE_TAG_CLOUD_6, 0},
      {"a OneDrive folder", kReparse | kDir, IO_REPARSE_TAG_CLOUD_1, ERROR_DIRECTORY},
      {"a deduplicated file", kReparse, IO_REPARSE_TAG_DEDUP, 0},
      {"a compressed system file", kReparse, IO_REPARSE_TAG_WOF, 0},
      {"a tag on a name that is no reparse point", 0, IO_REPARSE_TAG_SYMLINK, 0},
      {"a reparse point whose tag is not told", kReparse | kDir, 0, kCantAccess},
  };
  for (const Case& c : cases) EXPECT_EQ(plainKind(c.attributes, c.tag), c.want) << c.name;
  for (DWORD tag : {IO_REPARSE_TAG_CLOUD, IO_REPARSE_TAG_CLOUD_F, IO_REPARSE_TAG_DEDUP,
                    IO_REPARSE_TAG_WOF, IO_REPARSE_TAG_HSM})
    EXPECT_FALSE(redirects(tag)) << std::hex << tag;
}

TEST(DeviceNames, RefusedInAnyComponent) {
  struct Case {
    const wchar_t* path;
    const char* device;  // the component named, or null for a path that is fine
  } cases[] = {
      {L"C:\\Users\\me\\con", "con"},
      {L"C:\\Users\\me\\NUL", "NUL"},
      {L"C:\\nul.txt\\deck", "nul.txt"},
      {L"D:\\Aux.tar.gz", "Aux.tar.gz"},
      {L"prn", "prn"},
      {L"a\\com1\\b", "com1"},
      {L"Z:\\x\\LPT9.log", "LPT9.log"},
      {L"C:\\con \\x", "con "},
      {L"C:\\com\u00b9", "com\xc2\xb9"},
      {L"C:/x/con", "con"},
      {L"C:\\Users\\me\\console", nullptr},
      {L"C:\\Users\\me\\.con", nullptr},
      {L"C:\\com0\\lpt", nullptr},
      {L"C:\\com10", nullptr},
      {L"C:\\nulx.txt", nullptr},
      {L"C:\\KESTU8 Deck", nullptr},
      {L"\\\\server\\share\\deck", nullptr},
  };
  for (const Case& c : cases) {
    fs::path p(c.path);
    std::string got = checkNotDevice(p).text();
    if (!c.device) {
      EXPECT_EQ(got, "") << pathToUtf8(p);
      continue;
    }
    EXPECT_EQ(got, pathToUtf8(p) + ": \"" + c.device +
                       "\" is a device's name on Windows, not a folder's; choose another folder");
  }
}

// The access list as the system reads it back: whether it is protected from its folder's,
// and the accounts it lets in, by well-known kind where they are one.
struct ReadBack {
  bool protectedList = false;
  std::vector<std::string> who;
};

ReadBack readBack(const fs::path& p) {
  ReadBack r;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  if (!sd) return r;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  r.protectedList = control & SE_DACL_PROTECTED;
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  BYTE user[512];
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, user, sizeof user, &n);
  CloseHandle(token);
  for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
      ADD_FAILURE() << "GetAce " << i;
      continue;
    }
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid))
      r.who.push_back("user");
    else if (IsWellKnownSid(sid, WinLocalSystemSid))
      r.who.push_back("SYSTEM");
    else if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
      r.who.push_back("Administrators");
    else
      r.who.push_back("other");
  }
  LocalFree(sd);
  return r;
}

// Whether this system keeps a file's access list as given. Wine keeps only what a file
// mode can say (owner, everyone), so there the tests check what a mode can carry.
bool keepsAccessLists(const fs::path& probe) {
  EXPECT_TRUE(CreateDirectoryW(probe.c_str(), nullptr));
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size);
  EXPLICIT_ACCESSW ea = {};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = SET_ACCESS;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(admins);
  PACL acl = nullptr;
  SetEntriesInAclW(1, &ea, nullptr, &acl);
  std::wstring path = probe.native();  // the call takes a writable string
  SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, acl, nullptr);
  LocalFree(acl);
  ReadBack r = readBack(probe);
  return r.protectedList && r.who == std::vector<std::string>{"Administrators"};
}

// Where this system keeps access lists, they are exactly the private one, and nothing is
// said. Wine keeps only what a file mode says, and the mode it gives a new file need not
// be the list's (0775 in a new folder): there each file that others can read by its list
// read back is said, and only those.
TEST(PrivateAccess, WhatTheAgentMakesIsItsUsersAlone) {
  TempDir d;
  std::vector<std::string> logged;
  setLogSink([&](std::string_view s) { logged.emplace_back(s); });
  fs::path folder = d / "agent";
  ASSERT_FALSE(makePrivateDir(folder));
  ASSERT_FALSE(writeFile(folder / "key", "k\n", WriteHow::kPrivate));
  ASSERT_FALSE(writeFile(folder / "scripts.txt", "", WriteHow::kPrivateNew));
  setLogSink(nullptr);
  bool lists = keepsAccessLists(d / "probe");
  std::vector<std::string> said;
  for (const fs::path& p : {folder, folder / "key", folder / "scripts.txt"}) {
    SCOPED_TRACE(pathToUtf8(p));
    ReadBack r = readBack(p);
    if (lists) {
      EXPECT_TRUE(r.protectedList);
      EXPECT_EQ(r.who, (std::vector<std::string>{"user", "SYSTEM", "Administrators"}));
    } else if (p != folder && std::count(r.who.begin(), r.who.end(), "other") > 0) {
      said.push_back(pathToUtf8(p) +
                     " can be read by Everyone, not only by you: take their access away, or use "
                     "a folder of your own");
    }
    std::string warning;
    EXPECT_FALSE(checkOwnFile(p, p == folder ? Own::kFolder : Own::kFile, &warning));
    EXPECT_EQ(warning, "");
  }
  EXPECT_EQ(logged, said);
}

// A failed access-list call, and a list that still lets others read, are each a line
// naming the file.
TEST(PrivateAccess, WhatBecameOfASecretIsSaid) {
  std::vector<std::string> logged;
  setLogSink([&](std::string_view s) { logged.emplace_back(s); });
  fs::path p = pathFromUtf8("C:\\agent\\key");
  reportSecret(p, ERROR_SUCCESS, {});
  EXPECT_EQ(logged, std::vector<std::string>{});
  reportSecret(p, ERROR_ACCESS_DENIED, {"Everyone", "Users"});
  setLogSink(nullptr);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "the access list of C:\\agent\\key could not be made the user's alone (" +
                            systemMessage(ERROR_ACCESS_DENIED) + "): it keeps its folder's",
                        "C:\\agent\\key can be read by Everyone, Users, not only by you: take "
                        "their access away, or use a folder of your own"}));
}

// A key made in a folder everyone may use: said exactly when the list read back lets
// others read it (under Wine, whose lists are file modes, it does).
TEST(PrivateAccess, AKeyOthersCanReadIsSaid) {
  TempDir d;
  fs::path folder = d / "shared";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
  EXPLICIT_ACCESSW ea = {};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &ea, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
  std::wstring path = folder.native();
  ASSERT_EQ(SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(acl);
  std::vector<std::string> logged;
  setLogSink([&](std::string_view s) { logged.emplace_back(s); });
  ASSERT_FALSE(writeFile(folder / "key", "k\n", WriteHow::kPrivate));
  setLogSink(nullptr);
  ReadBack r = readBack(folder / "key");
  bool others = std::count(r.who.begin(), r.who.end(), "other") > 0;
  std::vector<std::string> want;
  if (others)
    want.push_back(pathToUtf8(folder / "key") +
                   " can be read by Everyone, not only by you: take their access away, or use a "
                   "folder of your own");
  EXPECT_EQ(logged, want);
}

}  // namespace
}  // namespace base
