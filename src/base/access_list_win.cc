#include "base/access_list_win.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include "base/env.h"
#include "base/log.h"
#include "base/wide_win.h"

namespace base {

PrivateAcl::PrivateAcl() {
  Handle token;
  DWORD n = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &n);
  user_.resize(n);
  if (!GetTokenInformation(token.get(), TokenUser, user_.data(), n, &n)) return;
  PSID sids[3] = {reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid, system_, admins_};
  DWORD size = SECURITY_MAX_SID_SIZE;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &size)) return;
  size = SECURITY_MAX_SID_SIZE;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_, &size)) return;
  DWORD aclSize = sizeof(ACL);
  for (PSID sid : sids) aclSize += sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  acl_.resize(aclSize);
  PACL acl = reinterpret_cast<PACL>(acl_.data());
  if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return;
  for (PSID sid : sids) {
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               FILE_ALL_ACCESS, sid))
      return;
  }
  if (!InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return;
  sa_ = {sizeof sa_, &sd_, FALSE};
  ok_ = true;
}

DWORD PrivateAcl::apply(HANDLE h) {
  if (!ok_) return ERROR_INVALID_SECURITY_DESCR;
  return SetSecurityInfo(h, SE_FILE_OBJECT, kInfo, nullptr, nullptr, acl(), nullptr);
}

DWORD PrivateAcl::apply(const std::filesystem::path& p) {
  if (!ok_) return ERROR_INVALID_SECURITY_DESCR;
  std::wstring path = p.native();  // the call takes a writable string
  return SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, kInfo, nullptr, nullptr, acl(),
                               nullptr);
}

bool PrivateAcl::trusted(PSID sid) {
  return (!user_.empty() && EqualSid(sid, user())) || EqualSid(sid, system_) ||
         EqualSid(sid, admins_);
}

PrivateAcl& privateAcl() {
  static PrivateAcl acl;
  return acl;
}

namespace {

// What lets a holder read a file.
constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

}  // namespace

std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD n = 256, d = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use)) return narrow(name);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string s = narrow(text);
  LocalFree(text);
  return s;
}

std::vector<std::string> otherWriters(PACL dacl, ACCESS_MASK rights) {
  if (!dacl) return {"everyone (it has no access list)"};
  std::vector<std::string> who;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if (!(allowed->Mask & rights) || privateAcl().trusted(sid)) continue;
    std::string name = accountName(sid);
    if (std::find(who.begin(), who.end(), name) == who.end()) who.push_back(name);
  }
  return who;
}

void protectSecret(HANDLE h, const std::filesystem::path& file) {
  DWORD set = privateAcl().apply(h);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::string> readers;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &sd) == ERROR_SUCCESS) {
    readers = otherWriters(dacl, kReadRights);
    LocalFree(sd);
  }
  reportSecret(file, set, readers);
}

void reportSecret(const std::filesystem::path& file, DWORD setResult,
                  const std::vector<std::string>& readers) {
  std::string p = pathToUtf8(file);
  if (setResult != ERROR_SUCCESS)
    logLine("the access list of " + p + " could not be made the user's alone (" +
            systemMessage(setResult) + "): it keeps its folder's");
  if (readers.empty()) return;
  std::string names;
  for (const std::string& r : readers) names += (names.empty() ? "" : ", ") + r;
  logLine(p + " can be read by " + names +
          ", not only by you: take their access away, or use a folder of your own");
}

}  // namespace base
