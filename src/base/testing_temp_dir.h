/*
 * Creates a folder under the system's temporary directory when constructed and deletes it with its
 * contents when destroyed.
 */
#pragma once
// A fresh folder for one test, removed afterwards.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/files.h"

namespace base {

class TempDir {
 public:
  TempDir() {
    // Shared by all instances in the process: two folders made within one clock tick still get
    // different names.
    static std::atomic<int> n{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("deck-test-" + std::to_string(stamp) + "-" + std::to_string(n++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner access to an entry named key before removal. Errors, such as there being no
    // such entry, land in ec and are ignored, as a destructor must not throw.
    std::filesystem::permissions(path_ / "key", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  /// The folder held open, as the agent holds its own.
  Folder held() const {
    Folder f;
    Folder::open(path_, &f);
    return f;
  }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

}  // namespace base
