#include "base/env.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace base {

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool lookupEnv(const char* name, std::string* value) {
  const char* v = std::getenv(name);
  if (v) *value = v;
  return v != nullptr;
}

void setEnv(const char* name, const std::string* value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

base::Error programPath(std::string* out) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  buf.resize(static_cast<size_t>(n));
  *out = buf;
  return {};
}

std::vector<std::string> commandLineArgs(int argc, char** argv, std::string* progName) {
  *progName = argc > 0 ? argv[0] : "";
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::filesystem::path pathFromUtf8(const std::string& s) { return std::filesystem::path(s); }
std::string pathToUtf8(const std::filesystem::path& p) { return p.native(); }

Error settingsHome(std::filesystem::path* out) {
  std::string config = getEnv("XDG_CONFIG_HOME");
  if (!config.empty() && config[0] == '/') {
    *out = config;
    return {};
  }
  std::string home = getEnv("HOME");
  if (home.empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME is defined");
  *out = std::filesystem::path(home) / ".config";
  return {};
}

}  // namespace base
