// Listing what a browse found, shared by both platforms' browsers.
#include "show/found.h"

#include <algorithm>

#include "base/log.h"

namespace show {
namespace {

std::string field(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return s;
}

}  // namespace

std::string foundLine(const Found& f) {
  return field(f.name) + "\t" + field(f.address) + "\t" + std::to_string(f.port) + "\t" +
         field(f.os) + "\n";
}

int printFound(std::vector<Found> list, std::chrono::milliseconds wait) {
  if (list.empty()) {
    base::writeErr("no agent answered within " + std::to_string(wait.count()) + " ms\n");
    return 1;
  }
  std::sort(list.begin(), list.end(),
            [](const Found& a, const Found& b) { return a.name < b.name; });
  std::string out;
  for (const Found& f : list) out += foundLine(f);
  base::writeOut(out);
  return 0;
}

}  // namespace show
