#pragma once
// The console: the banner and confirmations on standard output, log lines on standard
// error, each log line led by the local date and time ("2006/01/02 15:04:05 "). Log lines
// are written by a thread of their own, so a console that stops taking them never holds
// up the caller: while too many wait, later ones are dropped and then counted in a line.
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
/// Writes text to standard output unchanged, after the log lines given before it.
void writeOut(std::string_view text);
/// Writes text to standard error unchanged, after the log lines given before it.
void writeErr(std::string_view text);
/// Waits, a bounded time, until the log lines given so far are written; at the process's
/// end, so its last lines are not lost.
void flushLog();
/// Tests capture log lines (without their time stamp); an empty function restores the
/// console.
void setLogSink(std::function<void(std::string_view)> sink);
/// Sends the log lines, the banner and every other output to out instead of the console
/// (an agent without one writes them to a file); called by one writer at a time. fatal
/// then also gives its text to notice, where no console shows it.
void setLogOutput(std::function<void(std::string_view)> out,
                  std::function<void(std::string_view)> notice);
/// Logs the text, lets the log be written (a bounded time), keeps a console window that
/// would close with the process open until it is read, and ends the process with status 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace base
