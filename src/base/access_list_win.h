#pragma once
// The private access list the Windows side of files.h gives what the agent makes, and who
// else a list lets in. Included only by Windows files.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace base {

// The access list of what the agent makes: the user, SYSTEM and the Administrators,
// inherited by what is made inside, and protected from what the folder above would lend.
class PrivateAcl {
 public:
  PrivateAcl();
  /// Null when the list could not be made: the file then takes its folder's, as before.
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &sa_ : nullptr; }
  /// Sets the list on what is open (with WRITE_DAC) or at a path, whatever it had: the
  /// list given at creation may come out merged (Wine keeps only what the file mode can
  /// say), and an existing secret is protected as a new one is. The call's result.
  DWORD apply(HANDLE h);
  DWORD apply(const std::filesystem::path& p);
  PSID user() const { return reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid; }
  // Not const: EqualSid takes its SIDs writable.
  bool trusted(PSID sid);

 private:
  static constexpr SECURITY_INFORMATION kInfo =
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }

  std::vector<BYTE> user_, acl_;
  BYTE system_[SECURITY_MAX_SID_SIZE] = {};
  BYTE admins_[SECURITY_MAX_SID_SIZE] = {};
  SECURITY_DESCRIPTOR sd_ = {};
  SECURITY_ATTRIBUTES sa_ = {};
  bool ok_ = false;
};

PrivateAcl& privateAcl();

// What lets a holder change a file or what a folder holds.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                     GENERIC_WRITE | GENERIC_ALL;

std::string accountName(PSID sid);

// The accounts other than the user, SYSTEM and the Administrators that the list lets
// write (or what rights says); "everyone" for no list at all.
std::vector<std::string> otherWriters(PACL dacl, ACCESS_MASK rights = kWriteRights);

// Gives what is open the private list and reads back who else may still read it.
void protectSecret(HANDLE h, const std::filesystem::path& file);

/// Logs what became of a secret the agent made or rewrote: setResult is the result of
/// the call that set its private access list, readers the accounts besides the user,
/// SYSTEM and the Administrators that its list as read back still lets read it (Wine
/// keeps only what a file mode can say). Nothing when the call worked and nobody else
/// may read; else a line naming the file for each.
void reportSecret(const std::filesystem::path& file, DWORD setResult,
                  const std::vector<std::string>& readers);

}  // namespace base
