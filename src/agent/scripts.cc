#include "agent/scripts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/on_exit.h"
#include "base/text.h"

namespace agent {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Splits a file, or a text in memory, into lines within a bounded buffer, so one huge
// line costs at most the limit in memory and everything after a stop is never read.
// Plain stdio rather than a stream: iostreams would bring their locale machinery into
// the agent, a third of a megabyte resident for one small file.
class LineReader {
 public:
  explicit LineReader(std::FILE* in) : in_(in) {}
  explicit LineReader(std::string_view text) : buf_(text), eof_(true) {}

  enum class Result { kLine, kEnd, kTooLong, kFailed };

  Result next(std::string_view* line) {
    for (;;) {
      size_t nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        if (nl - start_ > kMaxScriptLine) return Result::kTooLong;
        *line = dropCR(std::string_view(buf_).substr(start_, nl - start_));
        start_ = nl + 1;
        return Result::kLine;
      }
      if (buf_.size() - start_ > kMaxScriptLine) return Result::kTooLong;
      if (eof_) {
        if (start_ == buf_.size()) return Result::kEnd;
        *line = dropCR(std::string_view(buf_).substr(start_));
        start_ = buf_.size();
        return Result::kLine;
      }
      if (!fill()) return Result::kFailed;
    }
  }

  /// The system's error number of a failed read.
  int error() const { return error_; }

 private:
  static std::string_view dropCR(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }

  bool fill() {
    buf_.erase(0, start_);
    start_ = 0;
    char chunk[16384];
    errno = 0;
    size_t n = std::fread(chunk, 1, sizeof chunk, in_);
    if (std::ferror(in_)) {
      error_ = errno ? errno : EIO;
      return false;
    }
    buf_.append(chunk, n);
    if (std::feof(in_)) eof_ = true;
    return true;
  }

  std::FILE* in_ = nullptr;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  int error_ = 0;
};

// One line's rules; answers whether it gave a new entry. taken holds the names in *out:
// a scan of up to 500 names for each line was most of the time of a full file.
bool takeLine(std::string_view line, std::unordered_set<std::string>* taken,
              std::vector<Script>* out) {
  if (line.substr(0, kBOM.size()) == kBOM) line.remove_prefix(kBOM.size());
  line = base::trimSpace(line);
  if (line.empty() || line[0] == '#') return false;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = base::trimSpace(line.substr(0, eq));
  std::string_view command = base::trimSpace(line.substr(eq + 1));
  if (name.empty() || command.empty() || name.size() > kMaxScriptName) return false;
  if (!taken->emplace(name).second) return false;
  out->push_back({std::string(name), std::string(command)});
  return true;
}

std::string systemText(int err) { return std::generic_category().message(err); }

// The line rules over either source; path only names it in a read error.
base::Error readScriptLines(LineReader& lines, const std::string& path, std::vector<Script>* out) {
  std::unordered_set<std::string> taken;
  std::string_view line;
  for (;;) {
    switch (lines.next(&line)) {
      case LineReader::Result::kLine:
        if (takeLine(line, &taken, out) && out->size() == kMaxScripts) return {};
        break;
      case LineReader::Result::kEnd:
        return {};
      case LineReader::Result::kTooLong:
        return base::Error("a line is longer than 65535 bytes");
      case LineReader::Result::kFailed:
        return base::Error("read " + path + ": " + systemText(lines.error()));
    }
  }
}

}  // namespace

base::Error ensureScriptsFile(const base::Folder& dir, std::string_view name) {
  std::filesystem::file_time_type at;
  if (dir.lastWriteTime(name, &at).ok()) return {};
  bool exists = false;
  std::string_view text(kScriptsTemplate);
  base::Error err = dir.write(name, text, base::WriteHow::kPrivateNew, &exists);
  // Something appeared meanwhile, or a dangling link sits there: leave it alone rather
  // than write through it.
  if (err && exists) return {};
  return err;
}

base::Error readScripts(const base::Folder& dir, std::string_view name, std::vector<Script>* out) {
  out->clear();
  std::FILE* f = nullptr;
  if (auto err = dir.openStream(name, &f)) return err;
  base::OnExit close([f] { std::fclose(f); });
  LineReader lines(f);
  return readScriptLines(lines, base::pathToUtf8(dir / name), out);
}

base::Error parseScripts(std::string_view text, std::vector<Script>* out) {
  out->clear();
  LineReader lines(text);
  return readScriptLines(lines, "", out);
}

}  // namespace agent
