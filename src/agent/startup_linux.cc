#include "agent/startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/env.h"
#include "base/files.h"

namespace agent {

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// One argument by the Exec rules: quoted when it holds a reserved character, with
// " ` $ \ escaped inside the quotes; a literal % is always written %%.
std::string execArg(std::string_view arg) {
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out.push_back('"');
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

// The string-value escapes every desktop-entry value goes through.
std::string escapeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

base::Error entryPath(std::string* out) {
  std::filesystem::path config;
  if (base::Error err = base::settingsHome(&config)) return err;
  *out = (config / "autostart" / "kestu8-deck.desktop").native();
  return {};
}

base::Error sysError(const std::string& what, int e) {
  return base::Error(what + ": " + std::strerror(e));
}

}  // namespace

std::string desktopExec(const std::string& program, const std::vector<std::string>& options) {
  std::string line = execArg(program);
  for (const std::string& o : options) {
    line.push_back(' ');
    line += execArg(o);
  }
  return escapeValue(line);
}

base::Error setStartup(bool on, const std::vector<std::string>& options) {
  std::string path;
  if (base::Error err = entryPath(&path)) return err;
  if (!on) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return sysError("removing " + path, errno);
  }
  std::string program;
  if (base::Error err = base::programPath(&program)) return err;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Error("creating " + dir.string() + ": " + ec.message());
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=KESTU8 Deck\n"
      "Exec=" +
      desktopExec(program, options) + "\n";
  // Written beside the entry and renamed over it, so a reader never sees half an entry.
  return base::writeFile(path, entry, base::WriteHow::kReplace);
}

}  // namespace agent
