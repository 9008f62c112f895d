#include "base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/env.h"

namespace base {
namespace {

base::Error pathError(const char* op, const std::filesystem::path& p, int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return base::Error(std::string(op) + " " + p.native() + ": " + why);
}

// O_NOFOLLOW refuses a link at the last part with ELOOP, whose own text ("too many
// levels of symbolic links") would send the user looking for a loop.
base::Error openError(const char* op, const std::filesystem::path& p, int err) {
  if (err == ELOOP)
    return base::Error(std::string(op) + " " + p.native() + ": a symbolic link, not followed");
  // ENXIO: a FIFO without a reader, opened to write without waiting.
  if (err == 0 || err == ENXIO)
    return base::Error(std::string(op) + " " + p.native() + ": not a plain file");
  return pathError(op, p, err);
}

// Opens without following a link at the last part and without waiting on a FIFO, and
// keeps the descriptor only when it is a plain file: 0, the errno, or -1 for another kind.
int openPlain(const std::filesystem::path& p, int flags, mode_t mode, int* fd) {
  *fd = ::open(p.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (*fd < 0) return errno;
  struct stat st;
  int err = ::fstat(*fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : -1;
  if (err != 0) {
    ::close(*fd);
    *fd = -1;
  }
  return err;
}

std::string userName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  std::string id = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return id;
  return std::string(found->pw_name) + " (" + id + ")";
}

std::string modeText(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

enum class Step { kOpen, kWrite, kClose, kRename };

// Each kind of write keeps the words its errors have always had.
base::Error writeError(WriteHow how, Step step, const std::filesystem::path& p, int err) {
  if (how == WriteHow::kPrivate) {
    constexpr const char* kOps[] = {"open", "write", "close", "rename"};
    return pathError(kOps[static_cast<int>(step)], p, err);
  }
  constexpr const char* kOps[] = {"creating", "writing", "writing", "renaming"};
  return base::Error(std::string(kOps[static_cast<int>(step)]) + " " + p.native() + ": " +
                     std::strerror(err));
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
  int fd = -1;
  if (int err = openPlain(path, O_RDONLY, 0, &fd))
    return openError("open", path, err < 0 ? 0 : err);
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

base::Error openPlainFile(const std::filesystem::path& path, std::FILE** out) {
  int fd = -1;
  if (int err = openPlain(path, O_RDONLY, 0, &fd))
    return openError("open", path, err < 0 ? 0 : err);
  *out = ::fdopen(fd, "rb");
  if (*out) return {};
  int err = errno;
  ::close(fd);
  return pathError("open", path, err);
}

// As ssh does with its keys: the owner is the user or root, and neither group nor others
// may write. Checked on the descriptor, so what was checked is what is there.
base::Error checkOwnFile(const std::filesystem::path& path, Own kind, std::string*) {
  const std::string& p = path.native();
  bool folder = kind == Own::kFolder;
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : O_NOFOLLOW);
  int fd = ::open(p.c_str(), flags);
  if (fd < 0 && errno == ENOENT) return {};
  if (fd < 0 && errno == ELOOP)
    return base::Error(
        p + " is a symbolic link, which the agent does not follow: put the file itself there");
  if (fd < 0 && errno == ENOTDIR)
    return base::Error(p + " is not a folder: give -dir a folder of your own");
  if (fd < 0) return pathError("open", path, errno);
  struct stat st;
  int statErr = ::fstat(fd, &st) != 0 ? errno : 0;
  ::close(fd);
  if (statErr) return pathError("stat", path, statErr);
  if (!folder && S_ISDIR(st.st_mode))
    return base::Error(p + " is a folder where the agent keeps a file: remove it");
  if (!folder && !S_ISREG(st.st_mode)) return base::Error(p + " is not a plain file: remove it");
  uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0)
    return base::Error(
        p + " belongs to " + userName(st.st_uid) + ", not to you (" + userName(me) +
        "): " + (folder ? "use a folder of your own" : "remove it, or use a folder of your own"));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && kind != Own::kReplacedFile) {
    const char* who = (st.st_mode & S_IWGRP) && (st.st_mode & S_IWOTH) ? "its group and other users"
                      : (st.st_mode & S_IWGRP)                         ? "its group"
                                                                       : "other users";
    return base::Error(p + " can be changed by " + who + " (mode " + modeText(st.st_mode) +
                       "): chmod go-w " + p + (folder ? ", or use a folder of your own" : ""));
  }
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
    // Truncated only once known to be a plain file of its own.
    case WriteHow::kPrivate:
      flags |= O_NOFOLLOW | O_NONBLOCK;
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
    if (how == WriteHow::kPrivate) return openError("open", file, err);
    return writeError(how, Step::kOpen, file, err);
  }
  if (how == WriteHow::kPrivate) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return openError("open", file, 0);
    }
    // An existing file keeps its mode on open; a secret must not stay readable by others.
    ::fchmod(fd, 0600);
    if (::ftruncate(fd, 0) != 0) {
      int err = errno;
      ::close(fd);
      return writeError(how, Step::kWrite, file, err);
    }
  }
  Step step = Step::kWrite;
  int err = writeAll(fd, data);
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    step = Step::kClose;
  }
  if (err == 0 && how == WriteHow::kReplace && ::rename(file.c_str(), path.c_str()) != 0) {
    err = errno;
    step = Step::kRename;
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

// Every name here is a file's; devices live under /dev, where nothing is a folder anyway.
base::Error checkNotDevice(const std::filesystem::path&) { return {}; }

}  // namespace base
