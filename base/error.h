// Error values shared by every vessand library: empty means success, a message
// reads "context: cause", and a caller can ask whether a given sentinel is
// anywhere among the causes, however deeply it was wrapped.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base {

// A sentinel error. Its identity is its address, so declare each one once as
// an inline constexpr object and compare with Is().
struct Sentinel {
  std::string_view msg;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  Error(const Sentinel& s);  // NOLINT: a sentinel is an error

  // A leaf error with its own text and no cause.
  static Error New(std::string message);
  // An operating-system error: message "<op> <path>: <strerror>", errno kept.
  static Error Sys(std::string_view op, std::string_view path, int errnum);
  // An operating-system error without a path: message "<op>: <strerror>".
  static Error Sys(std::string_view op, int errnum);
  // "context: cause"; the result wraps cause.
  static Error Wrap(std::string_view context, Error cause);
  // A finished message that wraps one or two causes (a fmt "%w" twice).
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

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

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
