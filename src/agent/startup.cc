#include "agent/startup.h"

namespace agent {

// The rule CommandLineToArgvW and the C run time read back: backslashes are literal
// except in a run right before a quote, where they pair up.
std::string escapeArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool needsBackslash = false, hasSpace = false;
  for (char c : arg) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) return std::string(arg);
  std::string out;
  if (hasSpace) out.push_back('"');
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
    } else {
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out.push_back(c);
  }
  if (hasSpace) {
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string startupCommandLine(const std::string& program,
                               const std::vector<std::string>& options) {
  std::string line = escapeArg(program);
  for (const std::string& o : options) {
    line.push_back(' ');
    line += escapeArg(o);
  }
  return line;
}

}  // namespace agent
