// The agent folder and the stored pairing key.
#include "agent/pairing_key.h"

#include <sodium.h>

#include <system_error>

#include "agent/keys/input.h"
#include "agent/os.h"
#include "base/env.h"
#include "base/files.h"
#include "base/text.h"
#include "deckwire/deckwire.h"

namespace agent {
namespace {

constexpr size_t kMinKeyBytes = 16;

// Creates the folder and its missing parents, each owner only; an existing folder is fine.
base::Error makeDirs(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return {};
  if (std::filesystem::exists(p, ec))
    return base::Error("mkdir " + base::pathToUtf8(p) + ": not a directory");
  std::filesystem::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    if (auto err = makeDirs(parent)) return err;
  }
  auto err = base::makePrivateDir(p);
  // Someone else may have made it meanwhile; that is as good.
  if (err && std::filesystem::is_directory(p, ec)) return {};
  return err;
}

// What the banner can show as it is: UTF-8 without control characters, only blanks
// between words.
bool printable(std::string_view key) {
  if (base::validUtf8(key) != key) return false;
  for (size_t i = 0; i < key.size();) {
    size_t n;
    char32_t c = base::decodeRune(key, i, &n);
    if (!base::isGraphic(c) && c != U' ' && c != U'\t') return false;
    i += n;
  }
  return true;
}

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

std::filesystem::path joinClean(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::filesystem::path p = (a / b).lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (p.empty()) p = ".";
  return p;
}

base::Error checkAgentFolder(const base::Folder& dir, bool renewKey,
                             std::vector<std::string>* warnings) {
  using base::Own;
  const std::pair<const char*, Own> kFiles[] = {
      {"", Own::kFolder},
      {"key", renewKey ? Own::kReplacedFile : Own::kFile},
      {"scripts.txt", Own::kFile},
      {kPortalTokenFile, Own::kFile},
  };
  for (const auto& [file, kind] : kFiles) {
    std::string warning;
    if (auto err = dir.check(file, kind, &warning)) return err;
    if (!warning.empty()) warnings->push_back(std::move(warning));
  }
  return {};
}

base::Error defaultAgentDir(std::filesystem::path* out) {
  std::filesystem::path home;
  if (base::Error err = base::settingsHome(&home)) return err;
  *out = joinClean(home, kAgentFolder);
  return {};
}

base::Error agentDir(const std::string& dirOption, std::filesystem::path* out) {
  std::filesystem::path dir;
  if (!dirOption.empty()) {
    dir = base::pathFromUtf8(dirOption);
  } else if (auto err = defaultAgentDir(&dir)) {
    return err;
  }
  *out = dir;
  // Before anything opens it: a device opened as a folder is not one to keep files in.
  if (auto err = base::checkNotDevice(dir)) return err;
  return makeDirs(dir);
}

base::Error loadKey(const base::Folder& dir, bool renew, std::string* key) {
  key->clear();
  if (!renew) {
    std::string data;
    bool tooBig = false;
    base::Error readErr = dir.read("key", &data, kMaxKeyFile, &tooBig);
    if (tooBig)
      return base::Error(readErr.text() +
                         ", too big for a pairing key: remove it, or start with -new-key");
    if (readErr.ok()) {
      std::string stored(base::trimSpace(data));
      wipe(data);
      std::string canonical = deckwire::normalizeKey(stored);
      bool accepted = canonical.size() >= kMinKeyBytes && printable(stored);
      wipe(canonical);
      if (accepted) {
        dir.protect("key");  // a key we can read but not re-protect is still the key
        *key = std::move(stored);
        return {};
      }
      wipe(stored);
    }
  }
  std::string fresh;
  if (auto err = deckwire::newPairingKey(&fresh)) {
    key->clear();
    return err;
  }
  std::string content = fresh + "\n";
  auto err = dir.write("key", content, base::WriteHow::kPrivate);
  wipe(content);
  *key = std::move(fresh);
  return err;
}

}  // namespace agent
