#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/env.h"

namespace base {
namespace {

base::Error pathError(const char* op, const std::filesystem::path& p, int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return base::Error(std::string(op) + " " + p.native() + ": " + why);
}

enum Step { kOpen, kWrite, kClose, kRename };

// Each kind of write keeps the words its errors have always had.
base::Error writeError(WriteHow how, Step step, const std::filesystem::path& p, int err) {
  if (how == WriteHow::kPrivate) {
    constexpr const char* kOps[] = {"open", "write", "close", "rename"};
    return pathError(kOps[step], p, err);
  }
  constexpr const char* kOps[] = {"creating", "writing", "writing", "renaming"};
  return base::Error(std::string(kOps[step]) + " " + p.native() + ": " + std::strerror(err));
}

// Writes all of data, again after an interruption; 0 or the errno.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

base::Error readFile(const std::filesystem::path& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(data);
  return {};
}

base::Error writeFile(const std::filesystem::path& path, std::string_view data, WriteHow how,
                      bool* exists) {
  if (exists) *exists = false;
  std::filesystem::path file = path;
  if (how == WriteHow::kReplace) file += ".new";
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  mode_t mode = 0600;
  switch (how) {
    case WriteHow::kPrivate:
      flags |= O_TRUNC;
      break;
    // O_EXCL with O_CREAT also refuses a dangling link instead of creating its target.
    case WriteHow::kPrivateNew:
      flags |= O_EXCL;
      break;
    case WriteHow::kReplace:
      flags |= O_TRUNC | O_NOFOLLOW;
      mode = 0644;
      break;
  }
  int fd = ::open(file.c_str(), flags, mode);
  if (fd < 0) {
    int err = errno;
    if (exists) *exists = err == EEXIST;
    return writeError(how, kOpen, file, err);
  }
  // An existing file keeps its mode on open; a secret must not stay readable by others.
  if (how == WriteHow::kPrivate) ::fchmod(fd, 0600);
  Step step = kWrite;
  int err = writeAll(fd, data);
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    step = kClose;
  }
  if (err == 0 && how == WriteHow::kReplace && ::rename(file.c_str(), path.c_str()) != 0) {
    err = errno;
    step = kRename;
  }
  if (err == 0) return {};
  if (how == WriteHow::kReplace) ::unlink(file.c_str());
  return writeError(how, step, file, err);
}

base::Error lastWriteTime(const std::filesystem::path& path, std::filesystem::file_time_type* out) {
  std::error_code ec;
  auto at = std::filesystem::last_write_time(path, ec);
  if (ec) return pathError("stat", path, ec.value());
  *out = at;
  return {};
}

bool isPlainFolder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

base::Error makePrivateDir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return pathError("mkdir", path, errno);
  return {};
}

}  // namespace base
