// The error chain. An Error is a text plus, optionally, the error it wraps (its cause) and a
// typed value (an LDAP result, say) that callers find at any depth with Find<T>(). Errors are
// immutable values, cheap to copy, and safe to read from any thread.
#pragma once

#include <any>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace quorvane {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error that carries `value`, found again by Find<T>().
  template <class T>
  static Error WithValue(std::string text, T value) {
    Error e(std::move(text));
    e.value_ = std::make_shared<const std::any>(std::move(value));
    return e;
  }

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  // The first carried value of type T, searched outermost-first: this error, then its cause,
  // and so on inward.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->value_ != nullptr) {
        if (const T* v = std::any_cast<T>(e->value_.get())) return v;
      }
    }
    return nullptr;
  }

  // Keeps `cause` reachable behind this error; the text is not changed.
  Error& Wrapping(const Error& cause) {
    cause_ = std::make_shared<const Error>(cause);
    return *this;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> value_;
};

// Formats a new error; the first Error among the arguments becomes its cause, and its text
// lands at that argument's "{}".
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  // vformat: the format string was checked against Args, which differ from the lvalues here.
  Error e(fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...)));
  bool wrapped = false;
  (
      [&](const auto& arg) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(arg)>, Error>) {
          if (!wrapped) {
            e.Wrapping(arg);
            wrapped = true;
          }
        }
      }(args),
      ...);
  return e;
}

}  // namespace quorvane

template <>
struct fmt::formatter<quorvane::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quorvane::Error& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
