#include "agent/keys/input.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "agent/keys/sendinput_win.h"
#include "base/wide_win.h"

namespace agent {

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

void startKeyboard(const base::Folder&) {}
void stopKeyboard() {}

// Unicode input events type any character.
base::Error canType(std::string_view) { return {}; }

base::Error sendEvents(const KeyEvents& events) {
  if (events.empty()) return {};
  if (auto err = reservedCombination(events)) return err;
  std::string why;
  SendInputFn fn = resolve(&why);
  if (fn == nullptr) return base::Error("can't press keys: " + why);
  auto insert = recordInsert([fn](uint32_t n, INPUT* first, std::string* why) {
    UINT got = fn(n, first, static_cast<int>(sizeof(INPUT)));
    if (got != n) *why = base::systemMessage(GetLastError());
    return static_cast<uint32_t>(got);
  });
  // The keyboard token already makes senders take turns; the lock covers other callers.
  static std::mutex sendMu;
  static KeyEvents owed;  // releases a cut-short send could not make
  std::lock_guard<std::mutex> lock(sendMu);
  return send(events, insert, recordCount, &owed, kWindowsShortfallAdvice);
}

}  // namespace agent
