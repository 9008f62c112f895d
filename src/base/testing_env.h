#pragma once
// Environment variables set for one test and put back as they were, set or not, when
// the scope ends; through base's own calls, so the same on every system.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"

namespace base {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  /// Sets one variable at once: ScopedEnv home("HOME", "/tmp/h").
  ScopedEnv(const char* name, std::optional<std::string> value) { set(name, std::move(value)); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      setEnv(it->first.c_str(), it->second ? &*it->second : nullptr);
  }

  /// Sets name to the UTF-8 value, or removes it when there is none.
  void set(const char* name, std::optional<std::string> value) {
    std::string old;
    bool had = lookupEnv(name, &old);
    saved_.emplace_back(name, had ? std::optional<std::string>(old) : std::nullopt);
    setEnv(name, value ? &*value : nullptr);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace base
