#include "base/wide_win.h"

#include <vector>

namespace base {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

// The texts Windows has for the socket errors the programs here report, for a system
// whose message table lacks them (Wine's has none of Winsock's).
struct SocketText {
  DWORD code;
  const char* text;
};
constexpr SocketText kSocketTexts[] = {
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall"},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions"},
    {10022, "An invalid argument was supplied"},
    {10024, "Too many open sockets"},
    {10035, "A non-blocking socket operation could not be completed immediately"},
    {10038, "An operation was attempted on something that is not a socket"},
    {10047, "An address incompatible with the requested protocol was used"},
    {10048,
     "Only one usage of each socket address (protocol/network address/port) is normally "
     "permitted"},
    {10049, "The requested address is not valid in its context"},
    {10050, "A socket operation encountered a dead network"},
    {10051, "A socket operation was attempted to an unreachable network"},
    {10053, "An established connection was aborted by the software in your host machine"},
    {10054, "An existing connection was forcibly closed by the remote host"},
    {10055,
     "An operation on a socket could not be performed because the system lacked sufficient "
     "buffer space or because a queue was full"},
    {10058,
     "A request to send or receive data was disallowed because the socket had already been "
     "shut down in that direction with a previous shutdown call"},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after a "
     "period of time, or established connection failed because connected host has failed to "
     "respond"},
    {10061, "No connection could be made because the target machine actively refused it"},
    {10065, "A socket operation was attempted to an unreachable host"},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed"},
};

}  // namespace

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  if (n == 0) {
    for (const SocketText& t : kSocketTexts) {
      if (t.code == code) return t.text;
    }
    return "system error " + std::to_string(code);
  }
  std::wstring text(buf, n);
  LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  return narrow(text);
}

base::Error winError(std::string_view call, DWORD code) {
  return base::Error(std::string(call) + ": " + systemMessage(code));
}

std::wstring lookPath(const wchar_t* file) {
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return {};
  std::wstring path(n, L'\0');
  n = GetEnvironmentVariableW(L"PATH", path.data(), n);
  path.resize(n);
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find(L';', at);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(at, end - at);
    at = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    // Only absolute folders: a drive and a separator, or a UNC share.
    bool absolute = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                    (dir.size() >= 2 && dir[0] == L'\\' && dir[1] == L'\\');
    if (!absolute) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::wstring full = dir + file;
    DWORD attrs = GetFileAttributesW(full.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return full;
  }
  return {};
}

}  // namespace base
