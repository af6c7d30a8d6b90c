#include "ini/internal/scanner.h"

#include "base/quote.h"
#include "base/utf8.h"

namespace quorvane::ini::internal {
namespace {

bool IsBlank(char32_t c) { return c == ' ' || c == '\t' || c == '\r'; }

bool IsNameChar(char32_t c) { return utf8::IsLetter(c) || utf8::IsDigit(c) || c == '-'; }

}  // namespace

Scanner::Scanner(std::string_view src) : src_(src) { Next(); }

void Scanner::Next() {
  if (rd_offset_ >= src_.size()) {
    offset_ = src_.size();
    ch_ = kEof;
    return;
  }
  offset_ = rd_offset_;
  char32_t c = static_cast<unsigned char>(src_[rd_offset_]);
  std::size_t width = 1;
  if (c == 0) {
    AddError(offset_, "illegal character NUL");
  } else if (c >= 0x80) {
    utf8::Decoded d = utf8::DecodeRune(src_.substr(rd_offset_));
    c = d.rune;
    width = d.width;
    if (utf8::IsIllFormed(d)) AddError(offset_, "illegal UTF-8 encoding");
  }
  rd_offset_ += width;
  ch_ = c;
}

void Scanner::AddError(std::size_t offset, std::string_view message) {
  if (error_count_++ == 0) {
    first_error_offset_ = offset;
    first_error_message_ = message;
  }
}

void Scanner::SkipBlanks() {
  while (IsBlank(ch_)) Next();
}

void Scanner::SkipComment() {
  while (ch_ != '\n' && ch_ != kEof) Next();
}

std::string_view Scanner::ScanName() {
  std::size_t start = offset_;
  while (IsNameChar(ch_)) Next();
  return src_.substr(start, offset_ - start);
}

// Called with ch_ on the character after a backslash. Inside a value, \n and \t are escapes
// too; in a subsection name only \" and \\ are.
void Scanner::ScanEscape(bool in_value) {
  std::size_t at = offset_;
  char32_t c = ch_;
  Next();
  if (c == '\\' || c == '"') return;
  if (in_value && (c == 'n' || c == 't')) return;
  AddError(at, "unknown escape sequence");
}

// A subsection name; the opening quote has been read. Errors point at that quote.
std::string_view Scanner::ScanQuoted() {
  std::size_t start = offset_ - 1;
  while (ch_ != '"') {
    char32_t c = ch_;
    Next();
    if (c == '\n' || c == kEof) {
      AddError(start, "string not terminated");
      break;
    }
    if (c == '\\') ScanEscape(false);
  }
  Next();
  return src_.substr(start, offset_ - start);
}

// A value: from here to the line end or a comment outside quotes. Blanks after its last
// character are dropped unless quoted. Errors point at the value's start.
std::string_view Scanner::ScanValue() {
  std::size_t start = offset_;
  std::size_t end = start;
  bool quoted = false;
  while (quoted || (ch_ != kEof && ch_ != '\n' && ch_ != ';' && ch_ != '#')) {
    char32_t c = ch_;
    Next();
    if (quoted && c == '\\') {
      ScanEscape(true);
    } else if (c == '\\') {
      // Outside quotes a backslash escapes a quote or joins the next line (CRLF too).
      if (ch_ == '\r') Next();
      if (ch_ != '\n' && ch_ != '"') {
        AddError(start, "unquoted '\\' must be followed by new line or double quote");
        break;
      }
      Next();
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == kEof || (quoted && c == '\n')) {
      AddError(start, "string not terminated");
      break;
    }
    if (quoted || !IsBlank(c)) end = offset_;
  }
  return src_.substr(start, end - start);
}

Token Scanner::Scan() {
  for (;;) {
    SkipBlanks();
    const std::size_t at = offset_;
    if (value_next_) {
      value_next_ = false;
      std::string_view text = ScanValue();
      return {TokenKind::kString, at, text};
    }
    if (utf8::IsLetter(ch_)) {
      std::string_view text = ScanName();
      return {TokenKind::kName, at, text};
    }
    const char32_t c = ch_;
    Next();
    switch (c) {
      case kEof:
        return {TokenKind::kEnd, at, {}};
      case '\n':
        return {TokenKind::kLineEnd, at, {}};
      case '"': {
        std::string_view text = ScanQuoted();
        return {TokenKind::kString, at, text};
      }
      case '[':
        return {TokenKind::kLeftBracket, at, {}};
      case ']':
        return {TokenKind::kRightBracket, at, {}};
      case ';':
      case '#':
        SkipComment();
        continue;
      case '=':
        value_next_ = true;
        return {TokenKind::kAssign, at, {}};
      default:
        AddError(at, "illegal character " + QuoteRune(c));
        return {TokenKind::kIllegal, at, {}};
    }
  }
}

}  // namespace quorvane::ini::internal
