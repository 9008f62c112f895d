#include "agent/scripts.h"

#include "base/wide_win.h"

namespace agent {

std::FILE* openForReading(const std::string& path) {
  // The wide call: the narrow one would take the path in the ANSI code page.
  return _wfopen(base::widen(path).c_str(), L"rb");
}

}  // namespace agent
