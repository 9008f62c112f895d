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
  SetNamedSecurityInfoW(const_cast<wchar_t*>(probe.c_str()), SE_FILE_OBJECT,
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
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr),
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
