#include "base/files.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "base/env.h"
#include "base/wide_win.h"

namespace base {
namespace {

base::Error pathError(const char* op, const std::filesystem::path& p, DWORD err) {
  return base::Error(std::string(op) + " " + pathToUtf8(p) + ": " + systemMessage(err));
}

enum Step { kOpen, kWrite, kClose, kRename };

// Each kind of write keeps the words its errors have always had.
base::Error writeError(WriteHow how, Step step, const std::filesystem::path& p, DWORD err) {
  constexpr const char* kPrivateOps[] = {"open", "write", "close", "rename"};
  constexpr const char* kOps[] = {"creating", "writing", "writing", "renaming"};
  return pathError(how == WriteHow::kPrivate ? kPrivateOps[step] : kOps[step], p, err);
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

}  // namespace

base::Error readFile(const std::filesystem::path& path, std::string* out) {
  Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return pathError("open", path, GetLastError());
  std::string data;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr))
      return pathError("read", path, GetLastError());
    if (n == 0) break;
    data.append(buf, n);
  }
  *out = std::move(data);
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
  // Replacing a read-only file fails, as it should: the attribute is the user's word.
  DWORD disposition = how == WriteHow::kPrivate ? CREATE_ALWAYS : CREATE_NEW;
  Handle f(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!f) {
    DWORD err = GetLastError();
    if (exists) *exists = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    return writeError(how, kOpen, file, err);
  }
  Step step = kWrite;
  DWORD err = writeAll(f.get(), data);
  if (!CloseHandle(f.release()) && err == 0) {
    err = GetLastError();
    step = kClose;
  }
  if (err == 0 && how == WriteHow::kReplace &&
      !MoveFileExW(file.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
    step = kRename;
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
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
         !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

base::Error makePrivateDir(const std::filesystem::path& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) return pathError("mkdir", path, GetLastError());
  return {};
}

}  // namespace base
