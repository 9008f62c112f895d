#pragma once
// Small text helpers shared by the channel and the agent. Texts are UTF-8 in
// std::string; bytes that are not valid UTF-8 read as U+FFFD, one per byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

constexpr char32_t kReplacement = 0xFFFD;

/// Decodes the character at s[i]; stores its length in bytes in *len (1 for a bad byte,
/// which decodes as U+FFFD). Surrogates and overlong forms count as bad bytes.
char32_t decodeRune(std::string_view s, size_t i, size_t* len);

/// Appends the UTF-8 form of c (U+FFFD for surrogates and values above U+10FFFF).
void appendUtf8(std::string* out, char32_t c);

/// The text with every bad byte replaced by U+FFFD.
std::string validUtf8(std::string_view s);

/// Number of characters, a bad byte counting as one.
size_t runeCount(std::string_view s);

/// Simple (one-to-one) Unicode case mappings, character by character.
char32_t toUpperRune(char32_t c);
char32_t toLowerRune(char32_t c);
std::string toLower(std::string_view s);

/// Unicode simple case folding equality, as used for JSON member names.
bool equalFold(std::string_view a, std::string_view b);

/// The Unicode White_Space property.
bool isSpace(char32_t c);

/// Letters, marks, numbers, punctuation, symbols and U+0020 (a printable character).
bool isPrint(char32_t c);
/// Letters, marks, numbers, punctuation and symbols only, no spaces at all.
bool isGraphic(char32_t c);

/// The text with Unicode white space removed from both ends.
std::string_view trimSpace(std::string_view s);

/// The value of a hexadecimal digit, or -1 when c is not one.
int hexValue(char c);

/// The text in double quotes with backslash escapes for quotes, backslashes and
/// unprintable characters: \a \b \f \n \r \t \v, \xHH for bad bytes and other control
/// bytes, \uHHHH or \UHHHHHHHH for other unprintable characters.
std::string quote(std::string_view s);

/// The longest start of s of at most max bytes that splits no character.
std::string_view cutUtf8(std::string_view s, size_t max);

/// quote of at most max bytes of s; a cut text is followed by "... (N bytes)", N being
/// the whole text's length.
std::string quoteCut(std::string_view s, size_t max);

/// A text from outside for a log line: unchanged when it is at most max bytes of
/// printable characters without quotes or backslashes, else quoteCut. A logged text
/// that begins with a quote is therefore always the quoted form.
std::string logText(std::string_view s, size_t max);

/// The text with the escapes of quote for unprintable characters and bad bytes, but no
/// quotes around it and quotes and backslashes left alone: a line end, an escape
/// sequence or a bidirectional override can't take effect where it is written.
std::string escapeControls(std::string_view s);

}  // namespace base
