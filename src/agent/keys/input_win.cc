#include "agent/keys/input.h"

#include <windows.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "agent/keys/sendinput_win.h"
#include "base/library.h"
#include "base/wide_win.h"

namespace agent {

namespace {

using SendInputFn = UINT(WINAPI*)(UINT, LPINPUT, int);

base::Error fillSendInput(SendInputFn* fn) {
  return base::loadLibrary("user32.dll", nullptr, {{"SendInput", fn}});
}

// Looked up at the first use and kept, found or not, for the life of the process.
base::Error resolve(SendInputFn* out) {
  static const base::LibraryTable<SendInputFn> table(fillSendInput);
  const SendInputFn* fn = nullptr;
  if (base::Error err = table.get(&fn)) return err;
  *out = *fn;
  return {};
}

}  // namespace

std::string keysNote() { return {}; }

bool keyboardAvailable() {
  SendInputFn fn = nullptr;
  return resolve(&fn).ok();
}

void startKeyboard(const base::Folder&) {}
void stopKeyboard() {}

// Unicode input events type any character.
base::Error canType(std::string_view) { return {}; }

base::Error sendEvents(const KeyEvents& events) {
  if (events.empty()) return {};
  if (auto err = reservedCombination(events)) return err;
  SendInputFn fn = nullptr;
  if (base::Error err = resolve(&fn)) return base::Error("can't press keys: " + err.text());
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
