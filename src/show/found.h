#pragma once
// The agents a browse found, and how the Show lists them.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace show {

struct Found {
  std::string name;
  std::string address;
  uint16_t port = 0;
  std::string os;  ///< the TXT entry os=, empty when absent
  bool ipv4 = false;
};

/// One line "name\taddress\tport\tos" for an agent; control characters in the texts
/// become blanks so that every agent stays on one line of fields.
std::string foundLine(const Found& f);

/// Prints the agents sorted by name on standard output and returns the exit status: 0,
/// or 1 (with a note on standard error) when none answered within wait.
int printFound(std::vector<Found> list, std::chrono::milliseconds wait);

}  // namespace show
