#pragma once
// Synthetic key events: their delivery in batches of at most 64, and the platform's
// keyboard behind it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/key_events.h"
#include "base/error.h"
#include "base/files.h"

namespace agent {

/// The system's insert call: given n events, returns how many of them went in whole; on a
/// shortfall it fills *why with what failed.
using InsertFn = std::function<uint32_t(uint32_t n, const KeyEvent* first, std::string* why)>;

/// How much of a batch an event takes in the system's own units (a batch holds 64): a
/// system whose call counts something other than events says so.
using CostFn = uint32_t (*)(const KeyEvent&);
inline uint32_t costOnePerEvent(const KeyEvent&) { return 1; }

/// Hands the events to insert in batches of at most 64 units of cost, never splitting an
/// event, and leaves no key down: when a
/// batch is cut short, every key the events so far may have pressed is released, last
/// pressed first, and the request fails with the counts. Releases that do not go in
/// either wait in *owed and go first at the next call, which sends nothing else while
/// they still do not go in. One *owed per keyboard, used by one caller at a time. The
/// failure's text ends with advice: what to look at on this system (empty for none).
base::Error send(const KeyEvents& events, const InsertFn& insert, CostFn cost, KeyEvents* owed,
                 std::string_view advice);

/// The platform side: the keyboard availability test, whether keys would arrive now,
/// and the real insert call.
bool keyboardAvailable();
/// What a backend must remember between runs, in the agent folder: the desktop portal's
/// consent token.
constexpr const char* kPortalTokenFile = "portal-token";
/// Chooses the keyboard at start, before the banner; the agent folder, which outlives
/// the keyboard, keeps what a backend must remember between runs.
void startKeyboard(const base::Folder& agentDir);
base::Error keysReady();
/// What the user should know about the keyboard beside whether it works (a desktop that
/// asks for consent at every start); empty for nothing.
std::string keysNote();
/// Whether the keyboard can type every character of the text; the error names the rest.
base::Error canType(std::string_view text);
base::Error sendEvents(const KeyEvents& events);
/// For the end of the agent: a text being typed stops at a character boundary, the keys
/// held are released and what the keyboard changed is put back; nothing is sent after.
void stopKeyboard();
base::Error pressCombo(const Combo& combo);
base::Error typeText(std::string_view text);

}  // namespace agent
