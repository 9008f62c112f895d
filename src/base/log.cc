// Log lines: "YYYY/MM/DD HH:MM:SS text\n", each written whole with one write under one
// lock, so lines from different tasks never mix.
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/console.h"
#include "base/text.h"

namespace base {
namespace {

std::mutex logMu;
std::function<void(std::string_view)> logSink;

std::string stamp() {
  std::tm tm = localNow();
  char buf[64];  // room for any int the format could meet
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The last defence of the form: whatever a caller let through, a line end can't start a
// line without a time stamp and an escape sequence can't reach the terminal.
std::string oneLine(std::string_view text) {
  std::string safe = escapeControls(cutUtf8(text, kMaxLogText));
  if (text.size() > kMaxLogText) safe += "... (" + std::to_string(text.size()) + " bytes)";
  return safe;
}

}  // namespace

void logLine(std::string_view raw) {
  std::string text = oneLine(raw);
  std::lock_guard<std::mutex> l(logMu);
  if (logSink) {
    logSink(text);
    return;
  }
  std::string line = stamp();
  line.append(text);
  line.push_back('\n');
  writeConsole(ConsoleStream::kErr, line);
}

void writeOut(std::string_view text) { writeConsole(ConsoleStream::kOut, text); }

void writeErr(std::string_view text) {
  std::lock_guard<std::mutex> l(logMu);
  writeConsole(ConsoleStream::kErr, text);
}

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> l(logMu);
  logSink = std::move(sink);
}

void fatal(std::string_view text) {
  logLine(text);
  // At once: other tasks may still run, so no static destructors.
  std::_Exit(1);
}

}  // namespace base
