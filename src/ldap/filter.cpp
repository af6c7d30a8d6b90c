/*
 * Compiles the text of a search filter into BER octets, and escapes arbitrary text so that it can
 * stand in a filter as a value. CompileFilter runs one Compiler over its text: Run walks from left
 * to right, hands each comparison to Item and keeps each open "(&", "(|", "(!" or doubled
 * parenthesis as a frame. The octets of a finished filter join the innermost frame, and closing
 * that frame yields the next finished filter, until no frame is left. The steps share pos_, which
 * only moves forward, and the first error ends the compilation without a partial result.
 */
#include "ldap/filter.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "ldap/ber.h"
#include "ldap/result.h"

namespace quorvane::ldap {
namespace {

// Filter choices (RFC 4511 section 4.5.1.7).
constexpr BerTag kAnd = ContextTag(0, true);
constexpr BerTag kOr = ContextTag(1, true);
constexpr BerTag kNot = ContextTag(2, true);
constexpr BerTag kEqualityMatch = ContextTag(3, true);
constexpr BerTag kSubstrings = ContextTag(4, true);
constexpr BerTag kGreaterOrEqual = ContextTag(5, true);
constexpr BerTag kLessOrEqual = ContextTag(6, true);
constexpr BerTag kPresent = ContextTag(7, false);
constexpr BerTag kApproxMatch = ContextTag(8, true);
constexpr BerTag kExtensibleMatch = ContextTag(9, true);
// Context tag numbers start again inside each enclosing element, so kSubstringAny and
// kMatchingRule are the same tag; only the element around them tells them apart.
constexpr BerTag kSubstringInitial = ContextTag(0, false);
constexpr BerTag kSubstringAny = ContextTag(1, false);
constexpr BerTag kSubstringFinal = ContextTag(2, false);
constexpr BerTag kMatchingRule = ContextTag(1, false);
constexpr BerTag kMatchType = ContextTag(2, false);
constexpr BerTag kMatchValue = ContextTag(3, false);
constexpr BerTag kDnAttributes = ContextTag(4, false);

std::unexpected<Error> CompileError(std::string message) {
  return std::unexpected(MakeResultError(kErrorFilterCompile, "", std::move(message)));
}
std::unexpected<Error> UnexpectedEnd() { return CompileError("ldap: unexpected end of filter"); }
std::unexpected<Error> ParseError() { return CompileError("ldap: error parsing filter"); }
std::unexpected<Error> RuneError(std::size_t position) {
  return CompileError(fmt::format("ldap: error reading rune at position {}", position));
}

// Gives -1 for anything but a hex digit. It takes a whole rune, so a multi-byte character is not
// mistaken for a digit by one of its octets.
int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// An assertion value as written (already known to be well-formed UTF-8) to its octets: "\xx"
// stands for the octet 0xxx (RFC 4515 section 3).
std::expected<std::string, Error> Unescape(std::string_view written) {
  std::string octets;
  while (!written.empty()) {
    if (written[0] != '\\') {
      octets += written[0];
      written.remove_prefix(1);
      continue;
    }
    written.remove_prefix(1);
    // Decoding runes instead of octets counts a multi-byte character after the backslash as one
    // character, so it is reported as invalid and not as missing.
    utf8::Decoded high = utf8::DecodeRune(written);
    utf8::Decoded low = utf8::DecodeRune(written.substr(high.width));
    if (high.width == 0 || low.width == 0) {
      return CompileError("ldap: missing characters for escape in filter");
    }
    if (HexValue(high.rune) < 0 || HexValue(low.rune) < 0) {
      return CompileError("ldap: invalid characters for escape in filter");
    }
    // "\2a" gives 2 * 16 + 10 = 42, the octet of "*". The result need not be UTF-8: "\ff" gives
    // the single octet 0xff.
    octets += static_cast<char>(HexValue(high.rune) * 16 + HexValue(low.rune));
    written.remove_prefix(2);
  }
  return octets;
}

// The compiler keeps its open parentheses on an explicit stack, so that no filter text,
// however deeply nested, can exhaust the thread's stack.
class Compiler {
 public:
  // Keeps only a view: the text must outlive the compiler.
  explicit Compiler(std::string_view text) : text_(text) {}

  // Traced on "(&(a=b)(!(c=d)))": "&" opens a frame and "(a=b)" joins it; "!" opens a second frame
  // and "(c=d)" joins that one; the last two ")" close the not into the and, then the and into the
  // result.
  std::expected<std::string, Error> Run() {
    if (text_.empty() || text_[0] != '(') {
      return CompileError("ldap: filter does not start with an '('");
    }
    pos_ = 1;
    State state = State::kFilter;
    std::string done;  // the filter that just ended at pos_
    // Every pass consumes an octet or closes a frame opened by an earlier pass.
    for (;;) {
      switch (state) {
        case State::kFilter: {  // just after "("
          if (AtEnd()) return UnexpectedEnd();
          utf8::Decoded d = utf8::DecodeRune(text_.substr(pos_));
          if (utf8::IsIllFormed(d)) return RuneError(pos_);
          if (d.rune == '(') {
            // "((a=b))" is the same as "(a=b)", as in other LDAP clients.
            Open(Kind::kGroup);
            continue;
          }
          if (d.rune == '&' || d.rune == '|') {
            Open(d.rune == '&' ? Kind::kAnd : Kind::kOr);
            state = State::kList;
            continue;
          }
          if (d.rune == '!') {
            Open(Kind::kNot);
            state = State::kNotOperand;
            continue;
          }
          // Item also consumes the closing ")", so a comparison needs no frame. "()" gets here too
          // and fails there for want of an operator.
          auto item = Item();
          if (!item) return std::unexpected(item.error());
          done = std::move(*item);
          state = State::kDone;
          continue;
        }
        // The ")" may come at once: "(&)" and "(|)" compile to an and and an or with empty
        // contents.
        case State::kList:  // inside "(&" or "(|": another "(" or the closing ")"
          if (AtEnd()) return UnexpectedEnd();
          if (text_[pos_] == '(') {
            ++pos_;
            state = State::kFilter;
          } else if (text_[pos_] == ')') {
            ++pos_;
            done = Close();
            state = State::kDone;
          } else {
            return Misplaced();
          }
          continue;
        case State::kNotOperand:  // right after "(!": the "(" of its one filter
          if (AtEnd()) return UnexpectedEnd();
          if (text_[pos_] != '(') return Misplaced();
          ++pos_;
          state = State::kFilter;
          continue;
        case State::kDone:
          // With no frame open the outermost filter is complete, and even one trailing space is an
          // error.
          if (frames_.empty()) {
            if (!AtEnd()) {
              return CompileError(fmt::format(
                  "ldap: finished compiling filter with extra at end: {}", text_.substr(pos_)));
            }
            return done;
          }
          frames_.back().contents += done;
          if (frames_.back().kind == Kind::kAnd || frames_.back().kind == Kind::kOr) {
            state = State::kList;
            continue;
          }
          // A not and a group hold one filter; their ")" must follow it.
          if (AtEnd()) return UnexpectedEnd();
          // "(!(a=b)(c=d))" stops here, at the "(" of its second filter.
          if (text_[pos_] != ')') return Misplaced();
          ++pos_;
          // The state stays kDone, so the next pass puts this result into the frame around it; a
          // run of ")" is unwound by the loop, not by recursion.
          done = Close();
          continue;
      }
    }
  }

 private:
  enum class State { kFilter, kList, kNotOperand, kDone };
  enum class Kind { kAnd, kOr, kNot, kGroup };
  struct Frame {
    Kind kind;
    // The encoded filters finished so far inside this parenthesis, one after another.
    std::string contents;
  };

  bool AtEnd() const { return pos_ == text_.size(); }

  // Steps over the one octet that opened the frame: "(", "&", "|" or "!".
  void Open(Kind kind) {
    frames_.push_back({kind, ""});
    ++pos_;
  }

  // Needs an open frame. The tag and length go in front of the contents, so they are written only
  // now that the contents are complete; a group returns its contents unwrapped and leaves no trace
  // in the output.
  std::string Close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.kind == Kind::kGroup) return std::move(frame.contents);
    BerTag tag = frame.kind == Kind::kAnd ? kAnd : frame.kind == Kind::kOr ? kOr : kNot;
    return std::move(BerWriter().Element(tag, frame.contents)).Bytes();
  }

  // Something other than "(" or ")" where one of them belongs.
  std::unexpected<Error> Misplaced() const {
    // Tells broken UTF-8 from a readable character in the wrong place. Callers have ruled out the
    // end of the text first.
    if (utf8::IsIllFormed(utf8::DecodeRune(text_.substr(pos_)))) return RuneError(pos_);
    return ParseError();
  }

  bool Ahead(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  // attr op value ")", with the operators recognised as other LDAP clients do: the first
  // "=", ">=", "<=", "~=" or ":" of the item ends the attribute description; after ":" come
  // ":dn" and a matching rule, up to ":=".
  std::expected<std::string, Error> Item() {
    enum class Part { kAttribute, kRule, kValue };
    Part part = Part::kAttribute;
    std::optional<BerTag> op;
    bool dn_attributes = false;
    std::string attribute, rule, value;
    for (;;) {
      if (AtEnd()) return UnexpectedEnd();
      utf8::Decoded d = utf8::DecodeRune(text_.substr(pos_));
      // Ends the item in whichever part it is, so a ")" that belongs to a value must be written
      // "\29".
      if (d.rune == ')') break;
      if (utf8::IsIllFormed(d)) return RuneError(pos_);
      std::string_view written = text_.substr(pos_, d.width);
      switch (part) {
        case Part::kAttribute:
          if (Ahead(":dn:=")) {
            op = kExtensibleMatch, dn_attributes = true, part = Part::kValue, pos_ += 5;
          } else if (Ahead(":dn:")) {
            op = kExtensibleMatch, dn_attributes = true, part = Part::kRule, pos_ += 4;
          } else if (Ahead(":=")) {
            op = kExtensibleMatch, part = Part::kValue, pos_ += 2;
          } else if (Ahead(":")) {
            op = kExtensibleMatch, part = Part::kRule, pos_ += 1;
          } else if (Ahead("=")) {
            op = kEqualityMatch, part = Part::kValue, pos_ += 1;
          } else if (Ahead(">=")) {
            op = kGreaterOrEqual, part = Part::kValue, pos_ += 2;
          } else if (Ahead("<=")) {
            op = kLessOrEqual, part = Part::kValue, pos_ += 2;
          } else if (Ahead("~=")) {
            op = kApproxMatch, part = Part::kValue, pos_ += 2;
          } else {
            // A ">", "<" or "~" without "=" after it lands here as part of the attribute, so
            // "(a>b)" ends without an operator and fails.
            attribute += written, pos_ += d.width;
          }
          break;
        case Part::kRule:
          if (Ahead(":=")) {
            part = Part::kValue, pos_ += 2;
          } else {
            rule += written, pos_ += d.width;
          }
          break;
        case Part::kValue:
          // Operators mean nothing here: "(a=b=c)" has the value "b=c". Escapes stay as written
          // until the item is complete.
          value += written, pos_ += d.width;
          break;
      }
    }
    // An extensible match needs its ":=" as much as any item needs its operator.
    if (!op || part != Part::kValue) return ParseError();
    ++pos_;  // the ")"

    BerWriter w;
    if (*op == kExtensibleMatch) {
      auto match_value = Unescape(value);
      if (!match_value) return std::unexpected(match_value.error());
      w.Constructed(kExtensibleMatch, [&](BerWriter& m) {
        // The fields go out in the order of their tags, and the dn flag is written only when true
        // because its default is false.
        if (!rule.empty()) m.OctetString(rule, kMatchingRule);
        if (!attribute.empty()) m.OctetString(attribute, kMatchType);
        m.OctetString(*match_value, kMatchValue);
        if (dn_attributes) m.Boolean(true, kDnAttributes);
      });
    } else if (*op == kEqualityMatch && value == "*") {
      // The value is compared before unescaping: "(a=*)" is a presence test, while "(a=\2a)"
      // compares with a literal asterisk.
      w.OctetString(attribute, kPresent);
    } else if (*op == kEqualityMatch && value.find('*') != std::string::npos) {
      auto substrings = Substrings(value);
      if (!substrings) return std::unexpected(substrings.error());
      w.Constructed(kSubstrings, [&](BerWriter& s) {
        s.OctetString(attribute);
        s.Element(kBerSequence, *substrings);
      });
    } else {
      // Outside an equality match an asterisk is an ordinary character: "(a>=b*)" compares with
      // "b*".
      auto assertion = Unescape(value);
      if (!assertion) return std::unexpected(assertion.error());
      w.Constructed(*op, [&](BerWriter& a) {
        a.OctetString(attribute);
        a.OctetString(*assertion);
      });
    }
    return std::move(w).Bytes();
  }

  // The parts between the asterisks; empty parts are left out.
  static std::expected<std::string, Error> Substrings(std::string_view value) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      std::size_t star = value.find('*', start);
      // For the last part `star` is npos, and substr cuts the oversized length down to the rest of
      // the value.
      parts.push_back(value.substr(start, star - start));
      if (star == std::string_view::npos) break;
      start = star + 1;
    }
    BerWriter w;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      // Unescaping follows the split, so an asterisk written as "\2a" stays inside its part.
      auto octets = Unescape(parts[i]);
      if (!octets) return std::unexpected(octets.error());
      // The position among all parts decides, empty ones included: "ab*c*" splits into "ab", "c"
      // and "", giving an initial "ab", an any "c" and no final. The caller has found an asterisk,
      // so there are at least two parts and the first is never also the last.
      BerTag tag = i == 0                  ? kSubstringInitial
                   : i == parts.size() - 1 ? kSubstringFinal
                                           : kSubstringAny;
      w.OctetString(*octets, tag);
    }
    return std::move(w).Bytes();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Innermost last.
  std::vector<Frame> frames_;
};

}  // namespace

std::expected<std::string, Error> CompileFilter(std::string_view text) {
  return Compiler(text).Run();
}

// "a*(b" becomes "a\2a\28b". Put between "(cn=" and ")", the result compiles to an equality match
// with the original octets, since no bare asterisk or parenthesis is left in it.
std::string EscapeFilterValue(std::string_view value) {
  std::string escaped;
  while (!value.empty()) {
    utf8::Decoded d = utf8::DecodeRune(value);
    char c = value[0];
    // An ill-formed sequence is escaped one octet at a time and decoding resumes at the next
    // octet, so a valid character right after a broken one is kept as it is.
    if (utf8::IsIllFormed(d) || c == '\0' || c == '(' || c == ')' || c == '*' || c == '\\') {
      escaped += fmt::format("\\{:02x}", static_cast<unsigned char>(c));
      value.remove_prefix(1);
    } else {
      escaped += value.substr(0, d.width);
      value.remove_prefix(d.width);
    }
  }
  return escaped;
}

}  // namespace quorvane::ldap
