#include "base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Opens (in the folder dir, or AT_FDCWD) without following a link at the last part and
// without waiting on a FIFO, and keeps the descriptor only when it is a plain file: 0,
// the errno, or -1 for another kind.
int openPlain(int dir, const std::filesystem::path& p, int flags, mode_t mode, int* fd,
              struct stat* st = nullptr) {
  *fd = ::openat(dir, p.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (*fd < 0) return errno;
  struct stat own;
  if (!st) st = &own;
  int err = ::fstat(*fd, st) != 0 ? errno : S_ISREG(st->st_mode) ? 0 : -1;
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

// Reads the whole file, at most max bytes: 0, the errno, or -1 for a longer file.
int readAll(int fd, size_t max, std::string* out) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > max) return -1;
    data.append(buf, static_cast<size_t>(n));
  }
  *out = std::move(data);
  return 0;
}

const char* writers(mode_t m) {
  return (m & S_IWGRP) && (m & S_IWOTH) ? "its group and other users"
         : (m & S_IWGRP)                ? "its group"
                                        : "other users";
}

// As ssh does with its keys: the owner is the user or root, and neither group nor others
// may write. Judged on what was opened, so what was checked is what is there.
base::Error judge(const struct stat& st, const std::string& p, Own kind) {
  bool folder = kind == Own::kFolder;
  if (!folder && S_ISDIR(st.st_mode))
    return base::Error(p + " is a folder where the agent keeps a file: remove it");
  if (!folder && !S_ISREG(st.st_mode)) return base::Error(p + " is not a plain file: remove it");
  uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0)
    return base::Error(
        p + " belongs to " + userName(st.st_uid) + ", not to you (" + userName(me) +
        "): " + (folder ? "use a folder of your own" : "remove it, or use a folder of your own"));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && kind != Own::kReplacedFile) {
    return base::Error(p + " can be changed by " + writers(st.st_mode) + " (mode " +
                       modeText(st.st_mode) + "): chmod go-w " + p +
                       (folder ? ", or use a folder of your own" : ""));
  }
  return {};
}

// checkOwnFile of what is at p in the folder dir; shown names it.
base::Error checkOwnAt(int dir, const std::filesystem::path& p, const std::string& shown,
                       Own kind) {
  bool folder = kind == Own::kFolder;
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : O_NOFOLLOW);
  int fd = ::openat(dir, p.c_str(), flags);
  if (fd < 0 && errno == ENOENT) return {};
  if (fd < 0 && errno == ELOOP)
    return base::Error(
        shown + " is a symbolic link, which the agent does not follow: put the file itself there");
  if (fd < 0 && errno == ENOTDIR)
    return base::Error(shown + " is not a folder: give -dir a folder of your own");
  if (fd < 0) return pathError("open", shown, errno);
  struct stat st;
  int statErr = ::fstat(fd, &st) != 0 ? errno : 0;
  ::close(fd);
  if (statErr) return pathError("stat", shown, statErr);
  return judge(st, shown, kind);
}

// Every folder above the one held, by its real path (links resolved), as ssh's StrictModes
// has it: of the user or root, and writable by nobody else unless sticky, so that nobody
// else can rename or replace what leads to it.
base::Error checkAbove(int fd, const std::string& shown) {
  char* real = ::realpath(shown.c_str(), nullptr);
  if (!real) return pathError("resolving", shown, errno);
  std::filesystem::path at(real);
  std::free(real);
  struct stat held, st;
  if (::fstat(fd, &held) != 0) return pathError("stat", shown, errno);
  if (::stat(at.c_str(), &st) != 0 || st.st_dev != held.st_dev || st.st_ino != held.st_ino)
    return base::Error(shown + " changed while the agent checked it: start the agent again");
  uid_t me = ::geteuid();
  for (at = at.parent_path();; at = at.parent_path()) {
    const std::string& a = at.native();
    if (::lstat(a.c_str(), &st) != 0) return pathError("stat", a, errno);
    std::string where = a + " (a folder above " + shown + ")";
    if (st.st_uid != me && st.st_uid != 0)
      return base::Error(where + " belongs to " + userName(st.st_uid) + ", neither you (" +
                         userName(me) + ") nor root: give -dir a folder elsewhere");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
      return base::Error(where + " can be changed by " + writers(st.st_mode) + " (mode " +
                         modeText(st.st_mode) + "): chmod go-w " + a +
                         ", or give -dir a folder elsewhere");
    if (at == at.parent_path()) return {};
  }
}

// As readFile or openPlainFile do, in the folder dir, and of the user alone.
base::Error openOwnAt(int dir, const std::filesystem::path& p, const std::string& shown, int* fd) {
  struct stat st;
  if (int err = openPlain(dir, p, O_RDONLY, 0, fd, &st))
    return openError("open", shown, err < 0 ? 0 : err);
  base::Error err = judge(st, shown, Own::kFile);
  if (err) {
    ::close(*fd);
    *fd = -1;
  }
  return err;
}

base::Error readAt(int fd, const std::string& shown, size_t max, std::string* out, bool* tooBig) {
  int err = readAll(fd, max, out);
  ::close(fd);
  if (tooBig) *tooBig = err < 0;
  if (err < 0) return base::Error(shown + " is over " + std::to_string(max) + " bytes");
  if (err) return pathError("read", shown, err);
  return {};
}

base::Error streamOf(int fd, const std::string& shown, std::FILE** out) {
  *out = ::fdopen(fd, "rb");
  if (*out) return {};
  int err = errno;
  ::close(fd);
  return pathError("open", shown, err);
}

base::Error writeAt(int dir, const std::filesystem::path& path, const std::string& shown,
                    std::string_view data, WriteHow how, bool* exists);

}  // namespace

base::Error readFile(const std::filesystem::path& path, std::string* out) {
  int fd = -1;
  if (int err = openPlain(AT_FDCWD, path, O_RDONLY, 0, &fd))
    return openError("open", path, err < 0 ? 0 : err);
  return readAt(fd, path.native(), SIZE_MAX, out, nullptr);
}

base::Error openPlainFile(const std::filesystem::path& path, std::FILE** out) {
  int fd = -1;
  if (int err = openPlain(AT_FDCWD, path, O_RDONLY, 0, &fd))
    return openError("open", path, err < 0 ? 0 : err);
  return streamOf(fd, path.native(), out);
}

base::Error checkOwnFile(const std::filesystem::path& path, Own kind, std::string*) {
  return checkOwnAt(AT_FDCWD, path, path.native(), kind);
}

base::Error writeFile(const std::filesystem::path& path, std::string_view data, WriteHow how,
                      bool* exists) {
  return writeAt(AT_FDCWD, path, path.native(), data, how, exists);
}

namespace {

// writeFile of path in the folder dir; shown names it in errors.
base::Error writeAt(int dir, const std::filesystem::path& path, const std::string& shown,
                    std::string_view data, WriteHow how, bool* exists) {
  if (exists) *exists = false;
  std::filesystem::path file = path;
  std::filesystem::path named = shown;
  if (how == WriteHow::kReplace) {
    file += ".new";
    named += ".new";
  }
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
  int fd = ::openat(dir, file.c_str(), flags, mode);
  if (fd < 0) {
    int err = errno;
    if (exists) *exists = err == EEXIST;
    if (how == WriteHow::kPrivate) return openError("open", named, err);
    return writeError(how, Step::kOpen, named, err);
  }
  if (how == WriteHow::kPrivate) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return openError("open", named, 0);
    }
    // An existing file keeps its mode on open; a secret must not stay readable by others.
    ::fchmod(fd, 0600);
    if (::ftruncate(fd, 0) != 0) {
      int err = errno;
      ::close(fd);
      return writeError(how, Step::kWrite, named, err);
    }
  }
  Step step = Step::kWrite;
  int err = writeAll(fd, data);
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    step = Step::kClose;
  }
  if (err == 0 && how == WriteHow::kReplace &&
      ::renameat(dir, file.c_str(), dir, path.c_str()) != 0) {
    err = errno;
    step = Step::kRename;
  }
  if (err == 0) return {};
  if (how == WriteHow::kReplace) ::unlinkat(dir, file.c_str(), 0);
  return writeError(how, step, named, err);
}

std::filesystem::file_time_type fileTime(const struct timespec& t) {
  std::chrono::sys_time<std::chrono::nanoseconds> at{std::chrono::seconds(t.tv_sec) +
                                                     std::chrono::nanoseconds(t.tv_nsec)};
  return std::chrono::file_clock::from_sys(at);
}

}  // namespace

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

Folder::~Folder() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

Folder::Folder(Folder&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

base::Error Folder::open(const std::filesystem::path& path, Folder* out) {
  // O_PATH: held to reach what is inside, which needs no right to list it.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR)
    return base::Error(path.native() + " is not a folder: give -dir a folder of your own");
  if (fd < 0) return pathError("open", path, errno);
  Folder f;
  f.path_ = path;
  f.fd_ = fd;
  *out = std::move(f);
  return {};
}

std::filesystem::path Folder::operator/(std::string_view name) const {
  return path_ / std::filesystem::path(name);
}

base::Error Folder::check(std::string_view name, Own kind, std::string*) const {
  int dir = static_cast<int>(fd_);
  if (!name.empty()) return checkOwnAt(dir, std::string(name), (*this / name).native(), kind);
  struct stat st;
  if (::fstat(dir, &st) != 0) return pathError("stat", path_, errno);
  if (auto err = judge(st, path_.native(), Own::kFolder)) return err;
  return checkAbove(dir, path_.native());
}

base::Error Folder::read(std::string_view name, std::string* out, size_t max, bool* tooBig) const {
  if (tooBig) *tooBig = false;
  std::string shown = (*this / name).native();
  int fd = -1;
  if (auto err = openOwnAt(static_cast<int>(fd_), std::string(name), shown, &fd)) return err;
  return readAt(fd, shown, max, out, tooBig);
}

base::Error Folder::openStream(std::string_view name, std::FILE** out) const {
  std::string shown = (*this / name).native();
  int fd = -1;
  if (auto err = openOwnAt(static_cast<int>(fd_), std::string(name), shown, &fd)) return err;
  return streamOf(fd, shown, out);
}

base::Error Folder::write(std::string_view name, std::string_view data, WriteHow how,
                          bool* exists) const {
  return writeAt(static_cast<int>(fd_), std::string(name), (*this / name).native(), data, how,
                 exists);
}

void Folder::protect(std::string_view name) const {
  int fd = -1;
  if (openPlain(static_cast<int>(fd_), std::string(name), O_RDONLY, 0, &fd)) return;
  ::fchmod(fd, 0600);
  ::close(fd);
}

base::Error Folder::lastWriteTime(std::string_view name,
                                  std::filesystem::file_time_type* out) const {
  struct stat st;
  if (::fstatat(static_cast<int>(fd_), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return pathError("stat", *this / name, errno);
  *out = fileTime(st.st_mtim);
  return {};
}

}  // namespace base
