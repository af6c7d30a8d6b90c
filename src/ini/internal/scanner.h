// The tokenizer of the INI reader: turns the text into section brackets, names, "=", values,
// line ends and the end of the text, and records character errors as it meets them. Only
// ini/ uses it.
//
// Characters are checked when they are read ahead, so an error can show up while the token
// before the offending character is scanned; the reader checks for errors after each token, at
// the points where that decides which error is reported.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::ini::internal {

enum class TokenKind {
  kIllegal,
  kEnd,
  kLineEnd,
  kName,
  kString,
  kAssign,
  kLeftBracket,
  kRightBracket
};

struct Token {
  TokenKind kind;
  std::size_t offset;     // where the token starts
  std::string_view text;  // names and strings: the raw text (quotes, escapes and CRs still in)
};

class Scanner {
 public:
  explicit Scanner(std::string_view src);

  Token Scan();

  // The character errors met so far: the first one's offset and message, and how many.
  std::size_t ErrorCount() const { return error_count_; }
  std::size_t FirstErrorOffset() const { return first_error_offset_; }
  const std::string& FirstErrorMessage() const { return first_error_message_; }

 private:
  static constexpr char32_t kEof = static_cast<char32_t>(-1);

  void Next();
  void AddError(std::size_t offset, std::string_view message);
  void SkipBlanks();
  void SkipComment();
  std::string_view ScanName();
  void ScanEscape(bool in_value);
  std::string_view ScanQuoted();
  std::string_view ScanValue();

  std::string_view src_;
  char32_t ch_ = ' ';          // the character read ahead, or kEof
  std::size_t offset_ = 0;     // where ch_ starts
  std::size_t rd_offset_ = 0;  // where the character after ch_ starts
  bool value_next_ = false;    // the token after "=" is a value
  std::size_t error_count_ = 0;
  std::size_t first_error_offset_ = 0;
  std::string first_error_message_;
};

}  // namespace quorvane::ini::internal
