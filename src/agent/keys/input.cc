#include "agent/keys/input.h"

#include <algorithm>
#include <string>
#include <utility>

namespace agent {
namespace {

constexpr uint32_t kBatch = 64;

// Where the batch that starts at i ends: as many whole events as fit, at least one.
size_t batchEnd(const KeyEvents& events, size_t i, CostFn cost) {
  size_t end = i;
  for (uint32_t used = 0; end < events.size(); end++) {
    uint32_t c = cost(events[end]);
    if (end > i && used + c > kBatch) break;
    used += c;
  }
  return end;
}

// A key and a character are each pressed and released as one.
bool sameKey(const KeyEvent& a, const KeyEvent& b) {
  return a.kind == b.kind && a.key == b.key && a.ch == b.ch;
}

bool holds(const KeyEvents& held, const KeyEvent& e) {
  return std::any_of(held.begin(), held.end(), [&](const KeyEvent& h) { return sameKey(h, e); });
}

// Follows one event in the list of keys down, kept in the order they went down.
void track(KeyEvents* held, const KeyEvent& e) {
  if (e.down) {
    if (!holds(*held, e)) held->push_back(e);
    return;
  }
  held->erase(
      std::remove_if(held->begin(), held->end(), [&](const KeyEvent& h) { return sameKey(h, e); }),
      held->end());
}

// The releases a batch [start, end) cut short after `got` events owes, last pressed
// first: the keys down once what went in went in, and every key the rest of the batch
// presses, since not every system counts what it inserted before it stopped (Wine says 0).
KeyEvents releasesOwed(const KeyEvents& events, size_t start, size_t got, size_t end) {
  KeyEvents held;
  for (size_t i = 0; i < start + got; i++) track(&held, events[i]);
  for (size_t i = start + got; i < end; i++) {
    if (events[i].down && !holds(held, events[i])) held.push_back(events[i]);
  }
  KeyEvents releases(held.rbegin(), held.rend());
  for (KeyEvent& r : releases) r.down = false;
  return releases;
}

// Hands events over in batches; on a shortfall *rest holds those not known to be in.
bool insertAll(const KeyEvents& events, const InsertFn& insert, CostFn cost, KeyEvents* rest,
               std::string* why) {
  rest->clear();
  for (size_t i = 0; i < events.size();) {
    auto n = static_cast<uint32_t>(batchEnd(events, i, cost) - i);
    uint32_t got = std::min(n, insert(n, &events[i], why));
    if (got != n) {
      rest->assign(events.begin() + static_cast<std::ptrdiff_t>(i + got), events.end());
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

base::Error send(const KeyEvents& events, const InsertFn& insert, CostFn cost, KeyEvents* owed,
                 std::string_view advice) {
  if (!owed->empty()) {
    std::string why;
    KeyEvents rest;
    bool released = insertAll(*owed, insert, cost, &rest, &why);
    *owed = std::move(rest);
    if (!released) {
      return base::Error(
          "keys an earlier request pressed are still down and could not be released (" + why + ")" +
          std::string(advice));
    }
  }
  for (size_t i = 0; i < events.size();) {
    auto n = static_cast<uint32_t>(batchEnd(events, i, cost) - i);
    std::string why;
    uint32_t got = insert(n, &events[i], &why);
    if (got != n) {
      // Earlier batches stay delivered and nothing after this one is sent, but no key
      // it or they pressed is left down.
      std::string releaseWhy;
      insertAll(releasesOwed(events, i, std::min(got, n), i + n), insert, cost, owed, &releaseWhy);
      std::string text = "only " + std::to_string(got) + " of " + std::to_string(n) +
                         " key events went through (" + why + ")";
      if (!owed->empty()) text += ", and keys it pressed could not be released yet";
      return base::Error(text + std::string(advice));
    }
    i += n;
  }
  return {};
}

base::Error pressCombo(const Combo& combo) { return sendEvents(comboEvents(combo)); }

base::Error typeText(std::string_view text) {
  KeyEvents events;
  if (auto err = textEvents(text, &events)) return err;
  return sendEvents(events);
}

}  // namespace agent
