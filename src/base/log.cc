// Log lines: "YYYY/MM/DD HH:MM:SS text\n", each queued whole and written by one thread, so
// lines from different tasks never mix and a console that does not take them (a selection
// open in it, a pipe nobody reads) never holds up the task that logs.
#include "base/log.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/console.h"
#include "base/text.h"

namespace base {
namespace {

// Room for well over a screenful; a console that is away longer loses what comes after.
constexpr size_t kMaxQueued = 64 * 1024;
constexpr auto kExitWait = std::chrono::seconds(2);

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

// The lines not yet written and the one writer. Never destroyed: the writer may be inside
// a console write when the process ends.
struct Queue {
  std::mutex mu;
  std::condition_variable more;  // a line came, or lines were dropped
  std::condition_variable idle;  // everything given has been written
  std::deque<std::string> lines;
  size_t bytes = 0;
  unsigned long long dropped = 0;
  bool writing = false;
  bool started = false;
  // Held by whoever writes to the console, so unqueued output never splits a line.
  std::mutex writeMu;
  std::mutex sinkMu;
  std::function<void(std::string_view)> sink;
  // Under writeMu: where everything goes instead of the console, when set, and who
  // tells of a fatal error then.
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> notice;

  bool empty() const { return lines.empty() && dropped == 0 && !writing; }
};

Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

void writeLocked(Queue& q, ConsoleStream which, std::string_view text) {
  std::lock_guard<std::mutex> w(q.writeMu);
  if (q.out) {
    q.out(text);
    return;
  }
  writeConsole(which, text);
}

void writer() {
  Queue& q = queue();
  std::unique_lock<std::mutex> l(q.mu);
  for (;;) {
    q.more.wait(l, [&] { return !q.lines.empty() || q.dropped > 0; });
    std::string line;
    if (!q.lines.empty()) {
      line = std::move(q.lines.front());
      q.lines.pop_front();
      q.bytes -= line.size();
    } else {
      line = stamp() + std::to_string(q.dropped) +
             " log lines dropped: the console did not take them in time\n";
      q.dropped = 0;
    }
    q.writing = true;
    l.unlock();
    writeLocked(q, ConsoleStream::kErr, line);
    l.lock();
    q.writing = false;
    if (q.empty()) q.idle.notify_all();
  }
}

// Waits, up to wait, until every line given has been written; false if it is not.
bool drain(Queue& q, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> l(q.mu);
  return q.idle.wait_for(l, wait, [&] { return q.empty(); });
}

void drainAtExit() { flushLog(); }

// Under q.mu. False when no writer can be had; the caller then writes itself.
bool haveWriter(Queue& q) {
  if (q.started) return true;
  try {
    std::thread(writer).detach();
  } catch (const std::system_error&) {
    return false;
  }
  q.started = true;
  std::atexit(drainAtExit);
  return true;
}

}  // namespace

void logLine(std::string_view raw) {
  Queue& q = queue();
  std::string text = oneLine(raw);
  {
    std::lock_guard<std::mutex> s(q.sinkMu);
    if (q.sink) {
      q.sink(text);
      return;
    }
  }
  std::string line = stamp();
  line.append(text);
  line.push_back('\n');
  {
    std::lock_guard<std::mutex> l(q.mu);
    if (haveWriter(q)) {
      // Once a line is dropped, the later ones are too until the count is written, so
      // what does come out has no hole that isn't marked.
      if (q.dropped > 0 || q.bytes + line.size() > kMaxQueued) {
        q.dropped++;
      } else {
        q.bytes += line.size();
        q.lines.push_back(std::move(line));
      }
      q.more.notify_one();
      return;
    }
  }
  writeLocked(q, ConsoleStream::kErr, line);
}

void writeOut(std::string_view text) {
  // After the lines logged before it, as a reader of both streams expects.
  flushLog();
  writeLocked(queue(), ConsoleStream::kOut, text);
}

void writeErr(std::string_view text) {
  flushLog();
  writeLocked(queue(), ConsoleStream::kErr, text);
}

void flushLog() { drain(queue(), kExitWait); }

void setLogSink(std::function<void(std::string_view)> sink) {
  Queue& q = queue();
  std::lock_guard<std::mutex> s(q.sinkMu);
  q.sink = std::move(sink);
}

void setLogOutput(std::function<void(std::string_view)> out,
                  std::function<void(std::string_view)> notice) {
  Queue& q = queue();
  std::lock_guard<std::mutex> w(q.writeMu);
  q.out = std::move(out);
  q.notice = std::move(notice);
}

void fatal(std::string_view text) {
  logLine(text);
  flushLog();
  std::function<void(std::string_view)> notice;
  {
    Queue& q = queue();
    std::lock_guard<std::mutex> w(q.writeMu);
    notice = q.notice;
  }
  if (notice) notice(text);
  holdConsoleWindow();
  // At once: other tasks may still run, so no static destructors.
  std::_Exit(1);
}

}  // namespace base
