#pragma once
// Whole-file reads and writes with the system's own error texts.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

/// Reads a whole regular file. Never through a symbolic link at the last part of the
/// path (on Windows a reparse point), nor anything that is not a plain file.
base::Error readFile(const std::filesystem::path& path, std::string* out);

/// Opens a regular file for reading as readFile does, as a stream (binary, not inherited
/// by children).
base::Error openPlainFile(const std::filesystem::path& path, std::FILE** out);

/// Checks a file or folder the agent trusts: a plain one (a folder may be reached
/// through a link, a file never), of the user running the agent, that nobody else can
/// change. What is not there passes (the agent makes it). An error is one line naming
/// the file, what is wrong and the fix, for start-up to stop on; *warning gets such a
/// line where the system's manner is to go on (Windows: an access list that lets others
/// write).
enum class Own {
  kFolder,
  kFile,
  /// A file about to be written again owner-only: who may write it now doesn't matter.
  kReplacedFile,
};
base::Error checkOwnFile(const std::filesystem::path& path, Own kind, std::string* warning);

/// How writeFile puts data at a path.
enum class WriteHow {
  /// Creates or truncates the file, owner read and write only even when it was there;
  /// never through a symbolic link, nor into anything but a plain file. Errors name the
  /// step: "open", "write", "close".
  kPrivate,
  /// Creates a new file, owner read and write only. Fails when anything, even a dangling
  /// link, is at the path, so nothing is ever written through; *exists tells that
  /// failure apart. Errors: "creating", "writing".
  kPrivateNew,
  /// Writes path + ".new" (read by all, never through a link) and renames it over the
  /// path, so a reader sees the whole old file or the whole new one. Errors name the
  /// ".new" file: "creating", "writing", "renaming".
  kReplace,
};

/// Writes all of data to the path the way `how` says. On Windows a private file gets an
/// access list of its own, protected from its folder's, that lets only the user (with
/// SYSTEM and the Administrators) in; a failed or leaky list is a log line naming the file.
/// A kReplace file takes its folder's list.
base::Error writeFile(const std::filesystem::path& path, std::string_view data, WriteHow how,
                      bool* exists = nullptr);

/// When the file at path (a link followed) was last written, to the file system's full
/// resolution: MinGW's std::filesystem::last_write_time keeps whole seconds, which hides
/// a second save within the same second.
base::Error lastWriteTime(const std::filesystem::path& path, std::filesystem::file_time_type* out);

/// Whether path is a folder of its own to walk into: not a link to one, nor on Windows
/// a junction or another reparse point, which MinGW's std::filesystem takes for folders.
bool isPlainFolder(const std::filesystem::path& path);

/// Refuses a folder path that names a device where a folder should be: on Windows a
/// component such as CON, NUL, AUX, PRN, COM1 or LPT1 (any case, with or without an
/// extension) opens the device, not a file.
base::Error checkNotDevice(const std::filesystem::path& path);

/// Creates one folder, owner only. Fails when anything exists there.
base::Error makePrivateDir(const std::filesystem::path& path);

/// A folder the agent trusts, held open from its check on: its files are opened through
/// it, never by its path again (Linux: relative to a descriptor, without following a
/// link), so that the folder renamed, or a link to it repointed, after the check changes
/// nothing. What is read is checked again as checkOwnFile does. Windows goes by path.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& o) noexcept;
  Folder& operator=(Folder&& o) noexcept;

  /// Opens the folder at path, through a link there.
  static base::Error open(const std::filesystem::path& path, Folder* out);
  /// The path it was opened by, which names it in messages.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const;

  /// checkOwnFile for a file in the folder, or with an empty name for the folder itself
  /// and (Linux, as ssh's StrictModes) every folder above it, links resolved: each of
  /// the user or root and writable by nobody else unless sticky.
  base::Error check(std::string_view name, Own kind, std::string* warning) const;
  /// readFile of a file in the folder, of the user and that nobody else can change; a
  /// file over max bytes is an error, *tooBig set, and never read whole.
  base::Error read(std::string_view name, std::string* out, size_t max,
                   bool* tooBig = nullptr) const;
  /// openPlainFile of a file in the folder, checked as read does.
  base::Error openStream(std::string_view name, std::FILE** out) const;
  base::Error write(std::string_view name, std::string_view data, WriteHow how,
                    bool* exists = nullptr) const;
  /// Makes a plain file of the folder its user's alone again, as a private write does
  /// (Windows: the private access list, with the log lines writeFile gives; the
  /// read-only attribute cleared). What is not there, or can't be changed, is let be.
  void protect(std::string_view name) const;
  /// When the entry (a link not followed) was last written; an error when nothing is there.
  base::Error lastWriteTime(std::string_view name, std::filesystem::file_time_type* out) const;

 private:
  std::filesystem::path path_;
  intptr_t fd_ = -1;  // Linux: the descriptor; unused on Windows
};

}  // namespace base
