// The dispatcher: the operation table, the keyboard queue, the typing bound and the
// refresh guard.
#include "agent/agent.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include "agent/apps/apps.h"
#include "agent/apps/open.h"
#include "agent/apps/weburl.h"
#include "agent/keys/combo.h"
#include "agent/os.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/on_exit.h"
#include "base/text.h"
#include "base/version.h"
#include "deckwire/json.h"

namespace agent {
namespace {

constexpr int32_t kMaxQueuedTyping = 4;

using deckwire::Reply;

Reply failure(std::string text) { return Reply{false, std::move(text), std::nullopt}; }
Reply result(const base::Error& err) {
  return err ? failure(err.text()) : Reply{true, "", std::nullopt};
}
Reply withHello(deckwire::Hello h) { return Reply{true, "", std::move(h)}; }

// The most a hello's reply may take as JSON: a record holds kMaxMessage, and a Show
// written to the letter of the limit still has room.
constexpr size_t kMaxHelloReply = deckwire::kMaxMessage - 4096;

size_t listItemSize(const std::string& s) {
  std::string encoded;
  deckwire::appendJsonString(&encoded, s);
  return encoded.size() + 1;
}

// The app list holds to its own budget; only a scripts file of long, heavily escaped
// names can push a hello over, and then the list's end gives way, then the scripts'.
void fitHello(deckwire::Hello* h) {
  size_t size = deckwire::encode(deckwire::Reply{true, "", *h}).size();
  if (size <= kMaxHelloReply) return;
  std::vector<std::string> apps = h->apps ? *h->apps : std::vector<std::string>{};
  for (; size > kMaxHelloReply && !apps.empty(); apps.pop_back()) size -= listItemSize(apps.back());
  for (; size > kMaxHelloReply && !h->scripts.empty(); h->scripts.pop_back())
    size -= listItemSize(h->scripts.back());
  h->apps =
      apps.empty() ? nullptr : std::make_shared<const std::vector<std::string>>(std::move(apps));
}

}  // namespace

struct Agent::Operations {
  static Reply hello(Agent& a, const std::string&) {
    a.loadScripts(false);
    return withHello(a.hello());
  }

  static Reply refresh(Agent& a, const std::string&) {
    a.loadScripts(true);
    a.refreshInBackground();
    return withHello(a.hello());
  }

  static Reply keys(Agent& a, const std::string& arg) {
    Combo combo;
    if (auto err = parseCombo(arg, &combo)) return failure(err.text());
    if (!a.takeKeys()) return failure("still typing: try again in a moment");
    base::OnExit give{[&a] { a.giveKeys(); }};
    if (auto err = a.sys_.keysReady()) return failure(err.text());
    return result(a.sys_.pressCombo(combo));
  }

  static void typingTask(Agent& a, uint64_t place, const std::string& text) {
    base::OnExit done{[&a] { a.queuedTexts_.fetch_sub(1); }};
    a.keyboard_.takeAt(place, std::chrono::milliseconds(0));
    base::OnExit give{[&a] { a.giveKeys(); }};
    if (auto err = a.sys_.typeText(text)) base::logLine("typing failed: " + err.text());
  }

  static Reply type(Agent& a, const std::string& arg) {
    if (arg.empty()) return failure("nothing to type");
    // Asked before the text is taken, so the Show hears why it would not arrive.
    if (auto err = a.sys_.keysReady()) return failure(err.text());
    if (auto err = a.sys_.canType(arg)) return failure(err.text());
    if (a.queuedTexts_.fetch_add(1) + 1 > kMaxQueuedTyping) {
      a.queuedTexts_.fetch_sub(1);
      return failure("still typing the last few");
    }
    // The place in line is taken here, not in the task, so texts are typed in the order
    // their requests were accepted however the tasks happen to start.
    uint64_t place = a.keyboard_.join();
    try {
      std::thread([&a, place, text = arg] { typingTask(a, place, text); }).detach();
    } catch (const std::system_error& e) {
      a.keyboard_.leave(place);
      a.queuedTexts_.fetch_sub(1);
      return failure(std::string("typing failed: ") + e.what());
    }
    return Reply{true, "", std::nullopt};
  }

  static Reply open(Agent& a, const std::string& arg) {
    if (isWebAddress(arg)) return result(a.sys_.shellOpen(arg));
    std::string target;
    bool found = false;
    {
      std::unique_lock<std::mutex> l(a.mu_);
      // Until the first catalogue is in, a name the Show knows from before is not yet known.
      if (!a.catalogued_ && a.refreshing_)
        a.cataloguedCv_.wait_for(l, kFirstCatalogueWait, [&a] { return a.catalogued_; });
      auto it = a.apps_->find(arg);
      if (it != a.apps_->end()) target = it->second, found = true;
    }
    // Meant as an address, by its look: say what is wrong with it rather than send the user
    // looking for an app.
    if (!found && hasScheme(arg))
      return failure(base::quote(arg) + " is not a web address: " + webAddressProblem(arg));
    if (!found) return failure("no app called " + base::quote(arg) + " here");
    return result(a.sys_.shellOpen(target));
  }

  static Reply run(Agent& a, const std::string& arg) {
    a.loadScripts(false);
    std::string command;
    {
      std::lock_guard<std::mutex> l(a.mu_);
      for (const Script& s : *a.scripts_)
        if (s.name == arg) {
          command = s.command;
          break;
        }
    }
    if (command.empty()) {
      std::string file = base::pathToUtf8(base::pathFromUtf8(a.scriptsPath_).filename());
      return failure("no script called " + base::quote(arg) + " in " + file);
    }
    return result(a.sys_.runScript(command));
  }
};

bool KeyboardQueue::take(std::chrono::milliseconds wait) { return takeAt(join(), wait); }

uint64_t KeyboardQueue::join() {
  std::lock_guard<std::mutex> l(m_);
  uint64_t place = nextTicket_++;
  waiting_.push_back(place);
  return place;
}

void KeyboardQueue::leave(uint64_t place) {
  {
    std::lock_guard<std::mutex> l(m_);
    auto it = std::find(waiting_.begin(), waiting_.end(), place);
    if (it != waiting_.end()) waiting_.erase(it);
  }
  // The ones behind may be first now.
  cv_.notify_all();
}

bool KeyboardQueue::takeAt(uint64_t place, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> l(m_);
  auto mine = [&] { return !held_ && !waiting_.empty() && waiting_.front() == place; };
  if (wait.count() <= 0) {
    cv_.wait(l, mine);
  } else if (!cv_.wait_for(l, wait, mine)) {
    l.unlock();
    leave(place);
    return false;
  }
  waiting_.pop_front();
  held_ = true;
  return true;
}

void KeyboardQueue::give() {
  {
    std::lock_guard<std::mutex> l(m_);
    held_ = false;
  }
  cv_.notify_all();
}

Reply Agent::answer(const std::string& op, const std::string& arg) {
  struct Operation {
    std::string_view op;
    Reply (*run)(Agent&, const std::string&);
  };
  static const Operation kOperations[] = {
      {"hello", Operations::hello}, {"refresh", Operations::refresh}, {"keys", Operations::keys},
      {"type", Operations::type},   {"open", Operations::open},       {"run", Operations::run},
  };
  if (arg.size() > kMaxArg) return failure("too long");
  for (const Operation& o : kOperations)
    if (o.op == op) return o.run(*this, arg);
  return failure("not something this agent does");
}

deckwire::Hello Agent::hello() {
  // Asked before taking mu_: nothing that reaches into the system runs under it.
  bool keysOk = sys_.keysAvailable();
  deckwire::Hello h;
  h.os = kOS;
  std::lock_guard<std::mutex> l(mu_);
  h.name = name_;
  h.version = base::kVersion;
  h.keys = keysOk;
  if (appList_ && !appList_->empty()) h.apps = appList_;
  h.scripts.reserve(scripts_->size());
  for (const Script& s : *scripts_) h.scripts.push_back(s.name);
  fitHello(&h);
  return h;
}

void Agent::loadScripts(bool force) {
  std::filesystem::file_time_type at;
  if (dir_.lastWriteTime(kScriptsFile, &at)) {
    auto empty = std::make_shared<const std::vector<Script>>();
    std::lock_guard<std::mutex> lock(mu_);
    scripts_ = std::move(empty);
    scriptsAt_ = {};
    return;
  }
  if (!force) {
    std::lock_guard<std::mutex> lock(mu_);
    if (at == scriptsAt_) return;
  }
  std::vector<Script> list;
  base::Error err = readScripts(dir_, kScriptsFile, &list);
  if (err) base::logLine("reading " + scriptsPath_ + ": " + err.text());
  auto stored = std::make_shared<const std::vector<Script>>(std::move(list));
  std::lock_guard<std::mutex> lock(mu_);
  scripts_ = std::move(stored);
  scriptsAt_ = at;
}

void Agent::refreshInBackground() {
  bool idle = false;
  if (!refreshing_.compare_exchange_strong(idle, true)) return;
  try {
    std::thread([this] {
      base::OnExit done{[this] { refreshing_.store(false); }};
      refresh();
    }).detach();
  } catch (const std::system_error&) {
    refreshing_.store(false);  // no task to clear it; the next request tries again
  }
}

void Agent::refresh() {
  loadScripts(true);
  AppCuts cuts;
  auto table = std::make_shared<const AppTable>(capNames(sys_.listApps(), &cuts));
  auto names = std::make_shared<const std::vector<std::string>>(appNames(*table, &cuts));
  std::lock_guard<std::mutex> lock(mu_);
  apps_ = std::move(table);
  appList_ = std::move(names);
  catalogued_ = true;
  cataloguedCv_.notify_all();
  // Once for each change, not at every refresh.
  if (cuts == appCuts_) return;
  appCuts_ = cuts;
  if (cuts.cut || cuts.dropped)
    base::logLine("apps: " + std::to_string(cuts.cut) + " names cut to " +
                  std::to_string(kMaxAppName) + " bytes, " + std::to_string(cuts.dropped) +
                  " left off the end of the list so that it fits a reply");
}

}  // namespace agent
