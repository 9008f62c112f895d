#pragma once
// The one error convention of the project: a function that can fail returns an Error
// beside its result. An Error holds one line of text; a default Error means success.
#include <string>
#include <utility>

namespace base {

class Error {
 public:
  /// Kinds that callers act on; everything else is kOther.
  /// kInUse: the address or port is taken; kDenied: the system withholds the rights.
  enum class Kind { kNone, kOther, kTimeout, kClosed, kKeyMismatch, kInUse, kDenied };

  Error() = default;
  explicit Error(std::string text, Kind kind = Kind::kOther)
      : kind_(kind), text_(std::move(text)) {}

  /// True when this is a failure.
  explicit operator bool() const { return kind_ != Kind::kNone; }
  bool ok() const { return kind_ == Kind::kNone; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  bool operator==(const Error& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  Kind kind_ = Kind::kNone;
  std::string text_;
};

}  // namespace base
