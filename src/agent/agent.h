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
/// How long "open" of an app waits for the first catalogue, built after the banner: the
/// start-menu query's limit and the walk after it.
inline constexpr std::chrono::seconds kFirstCatalogueWait{25};

/// The keyboard, one party at a time: whoever holds it presses keys, and waiters get it
/// in the order they began to wait.
class KeyboardQueue {
 public:
  /// Takes the keyboard; a wait of zero waits without limit. Answers whether it got it.
  bool take(std::chrono::milliseconds wait);
  /// Joins the line now and returns the place; the party later waits with takeAt, or
  /// gives the place up with leave. Typing tasks keep the order their requests came in.
  uint64_t join();
  bool takeAt(uint64_t place, std::chrono::milliseconds wait);
  void leave(uint64_t place);
  /// Gives the keyboard back; only the holder calls it.
  void give();

 private:
  friend struct KeyboardQueueTesting;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  uint64_t nextTicket_ = 0;
  std::deque<uint64_t> waiting_;
};

/// The longest argument a request may carry, in bytes.
constexpr size_t kMaxArg = 4096;

/// The one agent record shared by every connection: what it knows of the scripts and
/// apps, and who has the keyboard.
class Agent {
 public:
  /// dir holds the scripts file and outlives the agent.
  Agent(std::string name, const base::Folder& dir, System& sys)
      : name_(std::move(name)),
        dir_(dir),
        scriptsPath_(base::pathToUtf8(dir / kScriptsFile)),
        sys_(sys) {}

  /// Carries out one request and says how it went. Never fails in any other way.
  deckwire::Reply answer(const std::string& op, const std::string& arg);
  deckwire::Hello hello();
  /// Keeps scripts in step with the file; re-reads when forced or when its time changed.
  void loadScripts(bool force);
  /// Re-reads the scripts (forced) and rebuilds the app catalogue.
  void refresh();
  /// Runs refresh on a task of its own unless one runs already.
  void refreshInBackground();

 private:
  friend struct AgentTesting;
  struct Operations;  // the operations of the table, in agent.cc

  /// Takes the keyboard within the keys wait.
  bool takeKeys() { return keyboard_.take(keysWait_); }
  void giveKeys() { keyboard_.give(); }

  const std::string name_;
  const base::Folder& dir_;
  const std::string scriptsPath_;

  std::mutex mu_;  ///< guards the next six fields
  ScriptList scripts_ = std::make_shared<const std::vector<Script>>();
  std::filesystem::file_time_type scriptsAt_{};  ///< zero when the file was missing
  AppTablePtr apps_ = std::make_shared<const AppTable>();
  AppList appList_ = std::make_shared<const std::vector<std::string>>();
  AppCuts appCuts_;          ///< what the stored catalogue lost to fit, as last logged
  bool catalogued_ = false;  ///< whether a refresh has stored a catalogue yet
  std::condition_variable cataloguedCv_;

  KeyboardQueue keyboard_;
  std::atomic<int32_t> queuedTexts_{0};  ///< texts accepted and not yet typed
  std::atomic<bool> refreshing_{false};  ///< a catalogue refresh is running
  System& sys_;
  std::chrono::milliseconds keysWait_ = kKeysWait;
};

}  // namespace agent
