// Error values shared by every vessand library: empty means success, a message
// reads "context: cause", and a caller can ask whether a given sentinel is
// anywhere among the causes, however deeply it was wrapped.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace base {

// A sentinel error. Its identity is its address, so declare each one once as
// an inline constexpr object and compare with Is().
struct Sentinel {
  std::string_view msg;
};

class [[nodiscard]] Error {
 public:
  Error() = default;         // success
  Error(const Sentinel& s);  // NOLINT: a sentinel is an error

  // A leaf error with its own text and no cause.
  static Error New(std::string message);
  // An operating-system error: message "<op> <path>: <strerror>", errno kept.
  static Error Sys(std::string_view op, std::string_view path, int errnum);
  // An operating-system error without a path: message "<op>: <strerror>".
  static Error Sys(std::string_view op, int errnum);
  // "context: cause"; the result wraps cause.
  static Error Wrap(std::string_view context, Error cause);
  // A finished message that wraps one or two causes, whose messages it may
  // hold anywhere.
  static Error WithCauses(std::string message, Error a, Error b = Error());

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  std::string_view Message() const;
  // The errno of the innermost operating-system error, or 0.
  int Errno() const;

  friend bool Is(const Error& e, const Sentinel& s);

 private:
  struct Rep {
    std::string message;
    const Sentinel* sentinel = nullptr;
    int errnum = 0;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when e is s or wraps s at any depth (depth-first, parent first).
bool Is(const Error& e, const Sentinel& s);
// True when e carries this errno at any depth.
bool IsErrno(const Error& e, int errnum);

// What Fail() gives: an error on its way into any Result<T>.
struct Failure {
  Error error;
};
inline Failure Fail(Error e) { return Failure{std::move(e)}; }

// A value or an error, with the part of std::expected's interface the code
// uses (kept our own so that clang's fuzzing builds, whose library support
// for std::expected lags, compile the same sources).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}              // NOLINT
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Failure> && !std::is_same_v<std::decay_t<U>, Result>)
      Result(U&& v)
      : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

// Formats a message with fmt and wraps cause: Errorf("price at {}: ", q, err)
// is spelled Wrapf(err, "price at {}", q) and reads "price at "x": <cause>".
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? e.Message() : "<nil>", ctx);
  }
};
