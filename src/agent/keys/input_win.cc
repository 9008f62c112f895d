#include "agent/keys/input.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "base/wide_win.h"

namespace agent {

// Our record is handed to the system as its own INPUT array.
static_assert(sizeof(INPUT) == sizeof(input));
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, wVk) == offsetof(input, vk));
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, wScan) == offsetof(input, scan));
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, dwFlags) == offsetof(input, flags));
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, time) == offsetof(input, time));
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, dwExtraInfo) == offsetof(input, extra));

namespace {

using SendInputFn = UINT(WINAPI*)(UINT, LPINPUT, int);

// Resolved at first use, under its own lock. A failed lookup is not remembered, so the
// next call tries again; a found function is kept for the life of the process and then
// read without the lock.
std::mutex resolveMu;
std::atomic<SendInputFn> sendInputFn{nullptr};

SendInputFn resolve(std::string* why) {
  if (auto fn = sendInputFn.load(std::memory_order_acquire)) return fn;
  std::lock_guard<std::mutex> lock(resolveMu);
  if (auto fn = sendInputFn.load(std::memory_order_acquire)) return fn;
  // Only the system directory: never a user32.dll beside the program or in the cwd.
  HMODULE lib = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) {
    if (why) *why = "can't load user32.dll: " + base::systemMessage(GetLastError());
    return nullptr;
  }
  auto fn =
      reinterpret_cast<SendInputFn>(reinterpret_cast<void*>(GetProcAddress(lib, "SendInput")));
  if (fn == nullptr) {
    if (why) *why = "user32.dll has no SendInput: " + base::systemMessage(GetLastError());
    FreeLibrary(lib);
    return nullptr;
  }
  sendInputFn.store(fn, std::memory_order_release);
  return fn;
}

}  // namespace

std::string keysNote() { return {}; }

bool keyboardAvailable() { return resolve(nullptr) != nullptr; }

void startKeyboard(const std::filesystem::path&) {}
void stopKeyboard() {}

// Unicode input events type any character.
base::Error canType(std::string_view) { return {}; }

base::Error sendInput(const std::vector<input>& events) {
  if (events.empty()) return {};
  std::string why;
  SendInputFn fn = resolve(&why);
  if (fn == nullptr) return base::Error("can't press keys: " + why);
  auto insert = [fn](uint32_t n, const input* first, int size, std::string* why) {
    // SendInput does not write to the records; its prototype just lacks the const.
    UINT got = fn(n, reinterpret_cast<LPINPUT>(const_cast<input*>(first)), size);
    if (got != n) *why = base::systemMessage(GetLastError());
    return static_cast<uint32_t>(got);
  };
  // The keyboard token already makes senders take turns; the lock covers other callers.
  static std::mutex sendMu;
  static std::vector<input> owed;  // releases a cut-short send could not make
  std::lock_guard<std::mutex> lock(sendMu);
  return send(events, insert, &owed);
}

}  // namespace agent
