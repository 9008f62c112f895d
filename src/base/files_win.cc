#include "base/files.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <memory>
#include <string_view>
#include <vector>

#include "base/access_list_win.h"
#include "base/env.h"
#include "base/files_win.h"
#include "base/text.h"
#include "base/wide_win.h"

namespace base {
namespace {

base::Error pathError(const char* op, const std::filesystem::path& p, DWORD err) {
  return base::Error(std::string(op) + " " + pathToUtf8(p) + ": " + systemMessage(err));
}

}  // namespace

bool redirects(DWORD tag) {
  // A name surrogate stands for another file or folder: a symbolic link, a junction or
  // mount point, a WSL link. An app execution alias points at a program elsewhere.
  return IsReparseTagNameSurrogate(tag) || tag == IO_REPARSE_TAG_APPEXECLINK;
}

DWORD plainKind(DWORD attributes, DWORD tag) {
  // No reparse point has tag 0: one whose tag is not told is taken for a link.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || redirects(tag)))
    return ERROR_CANT_ACCESS_FILE;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_DIRECTORY;
  return 0;
}

namespace {

// The attributes and, for a reparse point, its tag.
DWORD attributeTag(HANDLE f, FILE_ATTRIBUTE_TAG_INFO* info) {
  return GetFileInformationByHandleEx(f, FileAttributeTagInfo, info, sizeof *info) ? 0
                                                                                   : GetLastError();
}

// A file handle is kept only when it is a plain file on disk: not a folder, nor a link,
// junction or other reparse point that stands for something else (opened as itself,
// never followed). *data says it is a reparse point that is the file's own, such as a
// cloud file's placeholder.
DWORD checkPlain(HANDLE f, bool* data) {
  FILE_ATTRIBUTE_TAG_INFO info;
  if (DWORD err = attributeTag(f, &info)) return err;
  if (DWORD err = plainKind(info.FileAttributes, info.ReparseTag)) return err;
  *data = info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  return GetFileType(f) == FILE_TYPE_DISK ? 0 : ERROR_BAD_FILE_TYPE;
}

bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

base::Error openError(const char* op, const std::filesystem::path& p, DWORD err) {
  std::string at = std::string(op) + " " + pathToUtf8(p) + ": ";
  if (err == ERROR_CANT_ACCESS_FILE) return base::Error(at + "a link or junction, not followed");
  if (err == ERROR_DIRECTORY || err == ERROR_BAD_FILE_TYPE)
    return base::Error(at + "not a plain file");
  return pathError(op, p, err);
}

Handle openPlain(const std::filesystem::path& p, DWORD access, DWORD share, DWORD disposition,
                 SECURITY_ATTRIBUTES* sa, DWORD* err) {
  Handle f(CreateFileW(p.c_str(), access, share, sa, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  bool data = false;
  *err = f ? checkPlain(f.get(), &data) : GetLastError();
  if (*err) f.reset();
  if (!data) return f;
  // A placeholder's content comes through its file system's filter, which an open of the
  // reparse point itself passes by: opened again the ordinary way, it must be the same file.
  Handle self(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  f.reset();
  Handle again(CreateFileW(p.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr));
  if (!again || !self) {
    *err = GetLastError();
    return {};
  }
  if (!sameFile(self.get(), again.get())) {
    *err = ERROR_CANT_ACCESS_FILE;
    return {};
  }
  return again;
}

enum class Step { kOpen, kWrite, kClose, kRename };

// Each kind of write keeps the words its errors have always had.
base::Error writeError(WriteHow how, Step step, const std::filesystem::path& p, DWORD err) {
  constexpr const char* kPrivateOps[] = {"open", "write", "close", "rename"};
  constexpr const char* kOps[] = {"creating", "writing", "writing", "renaming"};
  return pathError(how == WriteHow::kPrivate ? kPrivateOps[static_cast<int>(step)]
                                             : kOps[static_cast<int>(step)],
                   p, err);
}

// Writes all of data; 0 or the error code.
DWORD writeAll(HANDLE f, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), DWORD(1) << 30));
    if (!WriteFile(f, data.data(), chunk, &n, nullptr)) return GetLastError();
    if (n == 0) return ERROR_WRITE_FAULT;
    data.remove_prefix(n);
  }
  return 0;
}

base::Error readCapped(const std::filesystem::path& path, std::string* out, size_t max,
                       bool* tooBig) {
  if (tooBig) *tooBig = false;
  DWORD err = 0;
  Handle f = openPlain(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                       nullptr, &err);
  if (!f) return openError("open", path, err);
  std::string data;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr))
      return pathError("read", path, GetLastError());
    if (n == 0) break;
    if (data.size() + n > max) {
      if (tooBig) *tooBig = true;
      return base::Error(pathToUtf8(path) + " is over " + std::to_string(max) + " bytes");
    }
    data.append(buf, n);
  }
  *out = std::move(data);
  return {};
}

}  // namespace

base::Error readFile(const std::filesystem::path& path, std::string* out) {
  return readCapped(path, out, SIZE_MAX, nullptr);
}

base::Error openPlainFile(const std::filesystem::path& path, std::FILE** out) {
  DWORD err = 0;
  Handle f = openPlain(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                       nullptr, &err);
  if (!f) return openError("open", path, err);
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(f.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return pathError("open", path, ERROR_TOO_MANY_OPEN_FILES);
  f.release();
  *out = _fdopen(fd, "rb");
  if (*out) return {};
  _close(fd);
  return pathError("open", path, ERROR_NOT_ENOUGH_MEMORY);
}

base::Error checkOwnFile(const std::filesystem::path& path, Own kind, std::string* warning) {
  bool folder = kind == Own::kFolder;
  std::string p = pathToUtf8(path);
  // A folder given may be reached through a link; a file in it never.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (folder ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle f(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr));
  if (!f) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return pathError("open", path, err);
  }
  FILE_ATTRIBUTE_TAG_INFO info;
  if (DWORD err = attributeTag(f.get(), &info)) return pathError("open", path, err);
  bool isDir = info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  if (!folder && plainKind(info.FileAttributes, info.ReparseTag) == ERROR_CANT_ACCESS_FILE)
    return base::Error(
        p + " is a link or junction, which the agent does not follow: put the file itself there");
  if (folder && !isDir) return base::Error(p + " is not a folder: give -dir a folder of your own");
  if (!folder && isDir)
    return base::Error(p + " is a folder where the agent keeps a file: remove it");
  if (kind == Own::kReplacedFile) return {};
  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetSecurityInfo(f.get(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) return {};  // nothing to go by: the start goes on, as before
  std::vector<std::string> who = otherWriters(dacl);
  // Its owner may change its access list whatever the list says.
  if (owner && !privateAcl().trusted(owner))
    who.insert(who.begin(), accountName(owner) + " (its owner)");
  LocalFree(sd);
  if (who.empty()) return {};
  std::string names;
  for (const std::string& w : who) names += (names.empty() ? "" : ", ") + w;
  *warning = p + " can be changed by " + names + ", not only by you: " +
             (folder ? "use a folder of your own (the default is in your profile)"
                     : "take their write access away, or use a folder of your own");
  return {};
}

base::Error writeFile(const std::filesystem::path& path, std::string_view data, WriteHow how,
                      bool* exists) {
  if (exists) *exists = false;
  std::filesystem::path file = path;
  if (how == WriteHow::kReplace) file += ".new";
  // CREATE_NEW never opens what is there, a link included. A replacement's leftover goes
  // first: DeleteFileW takes a link itself away, never its target.
  if (how == WriteHow::kReplace) DeleteFileW(file.c_str());
  // Replacing a read-only file fails, as it should: the attribute is the user's word. A
  // private file is opened as itself (never through a reparse point) and emptied only
  // once it is known to be a plain file; a new one gets the private access list.
  DWORD disposition = how == WriteHow::kPrivate ? OPEN_ALWAYS : CREATE_NEW;
  bool secret = how != WriteHow::kReplace;
  SECURITY_ATTRIBUTES* sa = secret ? privateAcl().attributes() : nullptr;
  DWORD openErr = 0;
  DWORD access = GENERIC_WRITE | (secret ? WRITE_DAC | READ_CONTROL : 0);
  Handle f = openPlain(file, access, 0, disposition, sa, &openErr);
  if (!f) {
    if (exists) *exists = openErr == ERROR_FILE_EXISTS || openErr == ERROR_ALREADY_EXISTS;
    if (how == WriteHow::kPrivate) return openError("open", file, openErr);
    return writeError(how, Step::kOpen, file, openErr);
  }
  if (secret) protectSecret(f.get(), file);
  if (how == WriteHow::kPrivate && !SetEndOfFile(f.get()))
    return writeError(how, Step::kWrite, file, GetLastError());
  Step step = Step::kWrite;
  DWORD err = writeAll(f.get(), data);
  if (!CloseHandle(f.release()) && err == 0) {
    err = GetLastError();
    step = Step::kClose;
  }
  if (err == 0 && how == WriteHow::kReplace &&
      !MoveFileExW(file.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
    step = Step::kRename;
  }
  if (err == 0) return {};
  if (how == WriteHow::kReplace) DeleteFileW(file.c_str());
  return writeError(how, step, file, err);
}

base::Error lastWriteTime(const std::filesystem::path& path, std::filesystem::file_time_type* out) {
  // Opened for its attributes only, sharing everything, so an editor saving is never in
  // the way; backup semantics let a folder open too.
  Handle f(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILETIME written;
  if (!f || !GetFileTime(f.get(), nullptr, nullptr, &written)) {
    return pathError("stat", path, GetLastError());
  }
  // 100 ns ticks since 1601 to the system clock's time since 1970.
  constexpr int64_t kTicksTo1970 = 116444736000000000;
  int64_t ticks = (int64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  std::chrono::sys_time<std::chrono::nanoseconds> at{
      std::chrono::nanoseconds((ticks - kTicksTo1970) * 100)};
  *out = std::chrono::file_clock::from_sys(at);
  return {};
}

bool isPlainFolder(const std::filesystem::path& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return false;
  if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  // A folder that is a cloud placeholder is walked; a junction or link to one is not.
  Handle f(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  FILE_ATTRIBUTE_TAG_INFO info;
  // Wine tells a link to a folder by its attributes alone, with no tag.
  return f && attributeTag(f.get(), &info) == 0 &&
         plainKind(a | info.FileAttributes, info.ReparseTag) == ERROR_DIRECTORY;
}

base::Error makePrivateDir(const std::filesystem::path& path) {
  if (!CreateDirectoryW(path.c_str(), privateAcl().attributes()))
    return pathError("mkdir", path, GetLastError());
  reportSecret(path, privateAcl().apply(path), {});
  return {};
}

namespace {

// Windows reads a component as a device when its part before the first dot, trailing
// blanks and dots dropped, is one of the reserved names: "con", "NUL.txt", "com1 .log".
bool deviceName(std::wstring_view name) {
  name = name.substr(0, name.find(L'.'));
  while (!name.empty() && name.back() == L' ') name.remove_suffix(1);
  if (name.size() != 3 && name.size() != 4) return false;
  std::wstring up(name);
  for (wchar_t& c : up) c = static_cast<wchar_t>(towupper(c));
  if (up == L"CON" || up == L"PRN" || up == L"AUX" || up == L"NUL") return true;
  // COM1 to COM9, LPT1 to LPT9, and the superscript 1, 2 and 3 Windows also takes.
  std::wstring_view digits = L"123456789\u00b9\u00b2\u00b3";
  return up.size() == 4 && (up.starts_with(L"COM") || up.starts_with(L"LPT")) &&
         digits.find(up[3]) != std::wstring_view::npos;
}

}  // namespace

base::Error checkNotDevice(const std::filesystem::path& path) {
  for (const std::filesystem::path& part : path.relative_path()) {
    if (deviceName(part.native()))
      return base::Error(pathToUtf8(path) + ": " + base::quote(pathToUtf8(part)) +
                         " is a device's name on Windows, not a folder's; choose another folder");
  }
  return {};
}

// Windows has no folder-relative opens to speak of: the folder's access list keeps others
// out, so its files go by path.
Folder::~Folder() = default;

Folder::Folder(Folder&& o) noexcept : path_(std::move(o.path_)) {}

Folder& Folder::operator=(Folder&& o) noexcept {
  path_ = std::move(o.path_);
  return *this;
}

base::Error Folder::open(const std::filesystem::path& path, Folder* out) {
  DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return pathError("open", path, GetLastError());
  if (!(a & FILE_ATTRIBUTE_DIRECTORY))
    return base::Error(pathToUtf8(path) + " is not a folder: give -dir a folder of your own");
  out->path_ = path;
  return {};
}

std::filesystem::path Folder::operator/(std::string_view name) const {
  return path_ / pathFromUtf8(std::string(name));
}

base::Error Folder::check(std::string_view name, Own kind, std::string* warning) const {
  return checkOwnFile(name.empty() ? path_ : *this / name, kind, warning);
}

base::Error Folder::read(std::string_view name, std::string* out, size_t max, bool* tooBig) const {
  return readCapped(*this / name, out, max, tooBig);
}

base::Error Folder::openStream(std::string_view name, std::FILE** out) const {
  return openPlainFile(*this / name, out);
}

base::Error Folder::write(std::string_view name, std::string_view data, WriteHow how,
                          bool* exists) const {
  return writeFile(*this / name, data, how, exists);
}

void Folder::protect(std::string_view name) const {
  std::filesystem::path p = *this / name;
  std::error_code ec;
  std::filesystem::permissions(
      p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace | std::filesystem::perm_options::nofollow, ec);
  DWORD err = 0;
  Handle f = openPlain(p, WRITE_DAC | READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, nullptr, &err);
  if (f) protectSecret(f.get(), p);
}

base::Error Folder::lastWriteTime(std::string_view name,
                                  std::filesystem::file_time_type* out) const {
  return base::lastWriteTime(*this / name, out);
}

}  // namespace base
