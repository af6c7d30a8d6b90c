#include "ini/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"
#include "ini/internal/scanner.h"

namespace quorvane::ini {
namespace {

using internal::Scanner;
using internal::Token;
using internal::TokenKind;

// Whether a name from the file means `wanted`: "-" reads as "_", and letters match without
// regard to case, including the two non-ASCII letters that fold onto ASCII ones (KELVIN SIGN
// and LONG S); other characters must be the same.
bool NameMatches(std::string_view written, std::string_view wanted) {
  auto fold = [](char32_t c) -> char32_t {
    if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
    if (c == 0x212A) return 'k';
    if (c == 0x17F) return 's';
    return c;
  };
  while (!written.empty() && !wanted.empty()) {
    utf8::Decoded a = utf8::DecodeRune(written);
    utf8::Decoded b = utf8::DecodeRune(wanted);
    written.remove_prefix(a.width);
    wanted.remove_prefix(b.width);
    if (fold(a.rune == '-' ? '_' : a.rune) != fold(b.rune)) return false;
  }
  return written.empty() && wanted.empty();
}

// A string token's text without its quotes and escapes; a backslash before a line break
// joins the lines. The scanner has already refused anything malformed.
std::string Unquote(std::string_view raw, bool drop_cr) {
  std::string out;
  bool quoted = false;
  bool escaped = false;
  for (char c : raw) {
    if (drop_cr && c == '\r') continue;
    if (escaped) {
      escaped = false;
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case '\n':
          break;
        default:
          out += c;
      }
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\') {
      escaped = true;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Location(std::string_view section, const std::string* subsection,
                     const std::string* variable) {
  std::string out = fmt::format("section \"{}\"", section);
  if (subsection != nullptr) out += fmt::format(", subsection \"{}\"", *subsection);
  if (variable != nullptr) out += fmt::format(", variable \"{}\"", *variable);
  return out;
}

class Parser {
 public:
  Parser(std::string_view name, std::string_view text, std::span<const Section> schema)
      : name_(name), text_(text), schema_(schema), scanner_(text) {}

  std::expected<void, Error> Run();

 private:
  std::string Position(std::size_t offset) const;
  Error At(const Token& t, std::string_view message) const;
  bool ScanFailed() const { return scanner_.ErrorCount() > 0; }
  Error ScanError() const;
  std::expected<void, Error> Header();
  std::expected<void, Error> Variable();
  std::expected<void, Error> Store(const std::string& key, bool blank, std::string_view value);
  std::expected<void, Error> Done() const;

  std::string_view name_;
  std::string_view text_;
  std::span<const Section> schema_;
  Scanner scanner_;
  Token token_{TokenKind::kEnd, 0, {}};

  bool in_section_ = false;
  std::string section_;  // as written
  const Section* section_schema_ = nullptr;
  bool has_subsection_ = false;
  std::string subsection_;
  std::vector<Field> subsection_fields_;  // where the section takes subsections
  std::vector<std::string> unstored_;  // locations, in file order
};

std::string Parser::Position(std::size_t offset) const {
  // A line starts after each line feed, except one that ends the text.
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n' && i + 1 < text_.size()) {
      ++line;
      line_start = i + 1;
    }
  }
  std::string where = fmt::format("{}:{}", line, offset - line_start + 1);
  return name_.empty() ? where : fmt::format("{}:{}", name_, where);
}

Error Parser::At(const Token& t, std::string_view message) const {
  return Error(fmt::format("{}: {}", Position(t.offset), message));
}

Error Parser::ScanError() const {
  std::string text =
      fmt::format("{}: {}", Position(scanner_.FirstErrorOffset()), scanner_.FirstErrorMessage());
  if (scanner_.ErrorCount() > 1)
    text += fmt::format(" (and {} more errors)", scanner_.ErrorCount() - 1);
  return Error(std::move(text));
}

// The order of the checks below decides which error a broken line reports; character errors
// are looked at only at these points.
std::expected<void, Error> Parser::Run() {
  token_ = scanner_.Scan();
  for (;;) {
    if (ScanFailed()) return std::unexpected(ScanError());
    switch (token_.kind) {
      case TokenKind::kEnd:
        return Done();
      case TokenKind::kLineEnd:
        token_ = scanner_.Scan();
        break;
      case TokenKind::kLeftBracket:
        if (auto ok = Header(); !ok) return ok;
        break;
      case TokenKind::kName:
        if (auto ok = Variable(); !ok) return ok;
        break;
      default:
        if (!in_section_) return std::unexpected(At(token_, "expected section header"));
        return std::unexpected(At(token_, "expected section header or variable declaration"));
    }
  }
}

std::expected<void, Error> Parser::Header() {
  token_ = scanner_.Scan();
  if (ScanFailed()) return std::unexpected(ScanError());
  if (token_.kind != TokenKind::kName) return std::unexpected(At(token_, "expected section name"));
  in_section_ = true;
  section_ = token_.text;
  has_subsection_ = false;
  subsection_.clear();
  token_ = scanner_.Scan();
  if (ScanFailed()) return std::unexpected(ScanError());
  if (token_.kind == TokenKind::kString) {
    subsection_ = Unquote(token_.text, false);
    if (subsection_.empty()) return std::unexpected(At(token_, "empty subsection name"));
    has_subsection_ = true;
    token_ = scanner_.Scan();
    if (ScanFailed()) return std::unexpected(ScanError());
  }
  if (token_.kind != TokenKind::kRightBracket) {
    if (!has_subsection_) {
      return std::unexpected(At(token_, "expected subsection name or right bracket"));
    }
    return std::unexpected(At(token_, "expected right bracket"));
  }
  token_ = scanner_.Scan();
  if (token_.kind != TokenKind::kLineEnd && token_.kind != TokenKind::kEnd) {
    return std::unexpected(At(token_, "expected EOL, EOF, or comment"));
  }
  section_schema_ = nullptr;
  for (const Section& s : schema_) {
    if (NameMatches(section_, s.name)) {
      section_schema_ = &s;
      break;
    }
  }
  subsection_fields_.clear();
  if (section_schema_ == nullptr) {
    unstored_.push_back(Location(section_, nullptr, nullptr));
  } else if (has_subsection_ && section_schema_->subsections) {
    subsection_fields_ = section_schema_->subsections(subsection_);
  } else if (has_subsection_) {
    unstored_.push_back(Location(section_, &subsection_, nullptr));
  }
  return {};
}

std::expected<void, Error> Parser::Variable() {
  if (!in_section_) return std::unexpected(At(token_, "expected section header"));
  const std::string key(token_.text);
  token_ = scanner_.Scan();
  if (ScanFailed()) return std::unexpected(ScanError());
  const bool blank = token_.kind == TokenKind::kEnd || token_.kind == TokenKind::kLineEnd;
  std::string value;
  if (!blank) {
    if (token_.kind != TokenKind::kAssign) return std::unexpected(At(token_, "expected '='"));
    token_ = scanner_.Scan();  // the scanner reads a value after "="
    if (ScanFailed()) return std::unexpected(ScanError());
    value = Unquote(token_.text, true);
    token_ = scanner_.Scan();
    if (ScanFailed()) return std::unexpected(ScanError());
    if (token_.kind != TokenKind::kLineEnd && token_.kind != TokenKind::kEnd) {
      return std::unexpected(At(token_, "expected EOL, EOF, or comment"));
    }
  }
  return Store(key, blank, value);
}

std::expected<void, Error> Parser::Store(const std::string& key, bool blank,
                                         std::string_view value) {
  if (section_schema_ == nullptr) {
    unstored_.push_back(Location(section_, nullptr, nullptr));
    return {};
  }
  if (has_subsection_ && !section_schema_->subsections) {
    unstored_.push_back(Location(section_, &subsection_, nullptr));
    return {};
  }
  const std::string* subsection = has_subsection_ ? &subsection_ : nullptr;
  for (const Field& field : has_subsection_ ? subsection_fields_ : section_schema_->fields) {
    if (!NameMatches(key, field.name)) continue;
    if (auto stored = field.set(blank, value); !stored) {
      return std::unexpected(
          Error(fmt::format("{} at {}", stored.error(), Location(section_, subsection, &key))));
    }
    return {};
  }
  unstored_.push_back(Location(section_, subsection, &key));
  return {};
}

std::expected<void, Error> Parser::Done() const {
  if (unstored_.empty()) return {};
  std::string text = unstored_.size() == 1 ? "warning:\n" : "warnings:\n";
  for (const std::string& where : unstored_) text += fmt::format("can't store data at {}\n", where);
  return std::unexpected(Error(std::move(text)));
}

// The system's reason for `err`: strerror with the first letter in lower case unless the
// second is upper case too ("EOF" stays).
std::string Reason(int err) {
  char buf[256];
  std::string reason = strerror_r(err, buf, sizeof buf);
  if (reason.size() >= 2 && reason[0] >= 'A' && reason[0] <= 'Z' && reason[1] >= 'a' &&
      reason[1] <= 'z') {
    reason[0] = static_cast<char>(reason[0] + ('a' - 'A'));
  }
  return reason;
}

}  // namespace

std::expected<void, Error> ReadText(std::string_view name, std::string_view text,
                                    std::span<const Section> schema) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return Parser(name, text, schema).Run();
}

std::expected<void, Error> ReadFile(const std::string& path, std::span<const Section> schema) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(Error(fmt::format("open {}: {}", path, Reason(EINVAL))));
  }
  // O_NONBLOCK so that opening a FIFO does not wait for a writer, O_NOCTTY so that a
  // terminal does not become ours; neither changes how a regular file reads.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error(fmt::format("open {}: {}", path, Reason(errno))));
  // Only a regular file (a symlink's target, since open follows it): a FIFO or a device could
  // block start-up or never end. Asked of the open descriptor, so nothing can swap the path.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Error(fmt::format("read {}: {}", path, Reason(err))));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    const std::string reason = S_ISDIR(st.st_mode) ? Reason(EISDIR) : "not a regular file";
    return std::unexpected(Error(fmt::format("read {}: {}", path, reason)));
  }
  // Read in chunks up to the bound rather than by the size fstat gives: a file of /proc has
  // size 0 there, and a file may grow while it is read.
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(Error(fmt::format("read {}: {}", path, Reason(err))));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > kMaxFileSize - text.size()) {
      ::close(fd);
      return std::unexpected(
          Error(fmt::format("read {}: file exceeds {} bytes", path, kMaxFileSize)));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadText(path, text, schema);
}

}  // namespace quorvane::ini
