#pragma once
// Key events as the tests spell and print them.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "agent/keys/combo.h"
#include "agent/keys/key_events.h"

namespace agent {

inline std::ostream& operator<<(std::ostream& os, const KeyEvent& e) {
  if (e.kind == KeyEvent::Kind::kChar)
    os << "U+" << std::hex << uint32_t(e.ch) << std::dec;
  else
    os << nameOf(e.key);
  return os << (e.down ? " down" : " up");
}

inline KeyEvent down(Key k) { return {KeyEvent::Kind::kKey, true, k, 0}; }
inline KeyEvent up(Key k) { return {KeyEvent::Kind::kKey, false, k, 0}; }
inline KeyEvent chDown(char32_t c) { return {KeyEvent::Kind::kChar, true, Key::kNone, c}; }
inline KeyEvent chUp(char32_t c) { return {KeyEvent::Kind::kChar, false, Key::kNone, c}; }

/// The events of a combination as a peer writes it ("ctrl+shift+v").
inline KeyEvents comboOf(const std::string& text) {
  Combo combo;
  EXPECT_TRUE(parseCombo(text, &combo).ok()) << text;
  return comboEvents(combo);
}

inline KeyEvents textOf(const std::string& text) {
  KeyEvents events;
  EXPECT_TRUE(textEvents(text, &events).ok());
  return events;
}

}  // namespace agent
