/*
 * Builds error values as shared, immutable nodes and searches them. Wrapping places the earlier
 * error beneath a new node instead of changing it, so causes form a tree, and the sentinel and
 * errno lookups walk it depth-first. A success value has no node at all, which is why the lookups
 * test for that first.
 */
#include "base/error.h"

#include <cstring>

namespace base {

// Keeps the address of s beside a copy of its text, and Is() compares that address, so s must
// outlive the error.
Error::Error(const Sentinel& s)
    : rep_(std::make_shared<const Rep>(Rep{std::string(s.msg), &s, 0, {}})) {}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, 0, {}}));
}

static std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  return strerror_r(errnum, buf, sizeof buf);
}

Error Error::Sys(std::string_view op, std::string_view path, int errnum) {
  return Error(std::make_shared<const Rep>(
      Rep{fmt::format("{} {}: {}", op, path, errnoText(errnum)), nullptr, errnum, {}}));
}

Error Error::Sys(std::string_view op, int errnum) {
  return Error(std::make_shared<const Rep>(
      Rep{fmt::format("{}: {}", op, errnoText(errnum)), nullptr, errnum, {}}));
}

Error Error::Wrap(std::string_view context, Error cause) {
  // Built before cause is moved away below. An empty cause reads as "<nil>" in the text and is not
  // stored.
  std::string msg = fmt::format("{}: {}", context, cause);
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), nullptr, 0, std::move(causes)}));
}

Error Error::WithCauses(std::string message, Error a, Error b) {
  std::vector<Error> causes;
  if (a) causes.push_back(std::move(a));
  if (b) causes.push_back(std::move(b));
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, 0, std::move(causes)}));
}

std::string_view Error::Message() const { return rep_ ? std::string_view(rep_->message) : ""; }

int Error::Errno() const {
  if (!rep_) return 0;
  if (rep_->errnum) return rep_->errnum;
  for (const Error& c : rep_->causes) {
    if (int e = c.Errno()) return e;
  }
  return 0;
}

bool Is(const Error& e, const Sentinel& s) {
  if (!e.rep_) return false;
  if (e.rep_->sentinel == &s) return true;
  for (const Error& c : e.rep_->causes) {
    if (Is(c, s)) return true;
  }
  return false;
}

// Without the test for 0, an error that carries no errno would match a query for 0.
bool IsErrno(const Error& e, int errnum) { return errnum != 0 && e.Errno() == errnum; }

}  // namespace base
