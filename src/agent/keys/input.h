#pragma once
// Synthetic key events: the 64-bit Windows INPUT record for keyboard input, the lists a
// combination or a text becomes, and their delivery in batches of at most 64.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent {

struct input {
  uint32_t typ = 0;
  uint32_t pad0 = 0;
  uint16_t vk = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;
  uint32_t time = 0;
  uint32_t pad1 = 0;
  uint64_t extra = 0;
  uint64_t pad2[1] = {0};
};
static_assert(sizeof(input) == 40);
static_assert(offsetof(input, vk) == 8 && offsetof(input, scan) == 10 &&
              offsetof(input, flags) == 12 && offsetof(input, time) == 16 &&
              offsetof(input, extra) == 24);

/// The system's insert call: given n records and the record size, returns how many it
/// inserted; on a shortfall it fills *why with the system's text for its last error.
using InsertFn =
    std::function<uint32_t(uint32_t n, const input* first, int size, std::string* why)>;

/// The virtual-key code of a canonical key name.
bool vk(std::string_view name, uint16_t* code);
base::Error keyInput(std::string_view name, bool release, input* out);
/// Event lists, built whole before anything is sent.
base::Error comboInputs(const std::vector<std::string>& mods, const std::string& key,
                        std::vector<input>* out);
base::Error textInputs(std::string_view text, std::vector<input>* out);
/// Hands the events to insert in batches of at most 64 and leaves no key down: when a
/// batch is cut short, every key the events so far may have pressed is released, last
/// pressed first, and the request fails with the counts. Releases that do not go in
/// either wait in *owed and go first at the next call, which sends nothing else while
/// they still do not go in. One *owed per keyboard, used by one caller at a time. The
/// failure's text ends with advice: what to look at on this system.
extern const char* const kWindowsShortfallAdvice;
base::Error send(const std::vector<input>& events, const InsertFn& insert, std::vector<input>* owed,
                 std::string_view advice = kWindowsShortfallAdvice);

/// The platform side: the keyboard availability test, whether keys would arrive now,
/// and the real insert call.
bool keyboardAvailable();
/// Chooses the keyboard at start, before the banner; the agent folder keeps what a
/// backend must remember between runs.
void startKeyboard(const std::filesystem::path& agentDir);
base::Error keysReady();
/// What the user should know about the keyboard beside whether it works (a desktop that
/// asks for consent at every start); empty for nothing.
std::string keysNote();
/// Whether the keyboard can type every character of the text; the error names the rest.
base::Error canType(std::string_view text);
base::Error sendInput(const std::vector<input>& events);
/// For the end of the agent: a text being typed stops at a character boundary, the keys
/// held are released and what the keyboard changed is put back; nothing is sent after.
void stopKeyboard();
base::Error pressCombo(const std::vector<std::string>& mods, const std::string& key);
base::Error typeText(std::string_view text);

}  // namespace agent
