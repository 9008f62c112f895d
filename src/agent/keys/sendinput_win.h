#pragma once
// Key events as the INPUT records SendInput takes: a key by its virtual-key code, a
// character by its UTF-16 units with KEYEVENTF_UNICODE, a tab as the Tab key.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/keys/input.h"

namespace agent {

/// What to look at when Windows takes fewer key events than it was given.
extern const char* const kWindowsShortfallAdvice;

/// Why the events can't be sent when they press a combination Windows keeps for itself
/// (ctrl+alt+delete, win+l): it never takes them from a program, yet SendInput says they
/// went in.
base::Error reservedCombination(const KeyEvents& events);

/// The virtual-key code of a key; 0 for kNone.
WORD virtualKey(Key key);

/// Appends the records of one event. A character outside the BMP is two units: its press
/// is both units' presses, its release both units' releases.
void appendRecords(const KeyEvent& e, std::vector<INPUT>* out);

/// How many records an event becomes: SendInput's batches are counted in records.
uint32_t recordCount(const KeyEvent& e);

/// How many of the n events are in whole once the first `records` of their records are.
uint32_t wholeEvents(const KeyEvent* first, uint32_t n, uint32_t records);

/// The system's call on records: given n, returns how many went in; on a shortfall it
/// fills *why.
using RecordInsertFn = std::function<uint32_t(uint32_t n, INPUT* first, std::string* why)>;

/// The shared batching's insert call over one on records: each batch of events is one
/// call with all their records, and a shortfall counts the events that went in whole.
InsertFn recordInsert(RecordInsertFn insert);

}  // namespace agent
