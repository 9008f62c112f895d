#pragma once
// The console: the banner and confirmations on standard output, log lines on standard
// error, each log line led by the local date and time ("2006/01/02 15:04:05 ").
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace base {

/// The longest text of one log line; a longer one is cut with a mark.
constexpr size_t kMaxLogText = 8192;

/// Writes one log line (the time stamp and the line end are added here). Unprintable
/// characters and bad bytes are escaped as base::escapeControls does, so every physical
/// line starts with its time stamp; texts from outside are best put in with logText.
void logLine(std::string_view text);
/// Writes text to standard output unchanged.
void writeOut(std::string_view text);
/// Writes text to standard error unchanged.
void writeErr(std::string_view text);
/// Tests capture log lines (without their time stamp); an empty function restores the
/// console.
void setLogSink(std::function<void(std::string_view)> sink);
/// Logs the text and ends the process at once with status 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace base
