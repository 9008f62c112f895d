#pragma once
// The one agent record shared by every connection, and the dispatcher.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/scripts.h"
#include "agent/system.h"
#include "base/env.h"
#include "base/files.h"
#include "deckwire/deckwire.h"

namespace agent {

using ScriptList = std::shared_ptr<const std::vector<Script>>;
using AppTablePtr = std::shared_ptr<const AppTable>;
using AppList = std::shared_ptr<const std::vector<std::string>>;

/// How long a keys request waits behind typing before it is refused.
inline constexpr std::chrono::seconds kKeysWait{3};

/// A queue with room for one token; waiters get it in the order they began to wait.
class KeyToken {
 public:
  /// Takes the token; a wait of zero waits without limit. Answers whether it got it.
  bool take(std::chrono::milliseconds wait);
  /// Joins the line now and returns the place; the party later waits with takeAt, or
  /// gives the place up with leave. Typing tasks keep the order their requests came in.
  uint64_t join();
  bool takeAt(uint64_t place, std::chrono::milliseconds wait);
  void leave(uint64_t place);
  /// Gives the token back; only the holder calls it.
  void give();

 private:
  friend struct KeyTokenTesting;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  uint64_t nextTicket_ = 0;
  std::deque<uint64_t> waiting_;
};

/// The longest argument do_ takes, in bytes.
constexpr size_t kMaxArg = 4096;

/// What do_ answers: the reply's three parts.
struct Outcome {
  bool ok = false;
  std::string error;
  std::optional<deckwire::Hello> hello;
};

struct Agent {
  /// dir holds the scripts file and outlives the agent.
  Agent(std::string name, const base::Folder& dir, System& sys)
      : name(std::move(name)),
        dir(dir),
        scriptsPath(base::pathToUtf8(dir / kScriptsFile)),
        sys(sys) {}

  const std::string name;
  const base::Folder& dir;
  const std::string scriptsPath;

  std::mutex mu;  ///< guards the next five fields
  ScriptList scripts = std::make_shared<const std::vector<Script>>();
  std::filesystem::file_time_type scriptsAt{};  ///< zero when the file was missing
  AppTablePtr apps = std::make_shared<const AppTable>();
  AppList appList = std::make_shared<const std::vector<std::string>>();
  AppCuts appCuts;  ///< what the stored catalogue lost to fit, as last logged

  KeyToken keys;
  std::atomic<int32_t> queued{0};
  std::atomic<bool> refreshing{false};
  System& sys;

  /// The dispatcher ("do" is a keyword here). Never fails in any other way.
  Outcome do_(const std::string& op, const std::string& arg);
  deckwire::Hello hello();
  /// Takes the keyboard token within the keys wait.
  bool takeKeys() { return keys.take(keysWait_); }
  void giveKeys() { keys.give(); }

  /// Keeps scripts in step with the file; re-reads when forced or when its time changed.
  void loadScripts(bool force);
  /// Re-reads the scripts (forced) and rebuilds the app catalogue.
  void refresh();

 private:
  friend struct AgentTesting;
  std::chrono::milliseconds keysWait_ = kKeysWait;
};

}  // namespace agent
