#include "money/money.h"

#include <fmt/format.h>

#include "base/numtext.h"
#include "base/quote.h"
#include "base/unicode.h"

namespace money {
namespace {

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads one part of an amount. The integer reader itself takes a sign, but a
// part may only hold digits (the sign was consumed once, in front), so a
// part with any other character is a syntax error before it is read.
base::Result<int64_t> readPart(std::string_view part) {
  if (!allDigits(part)) {
    return base::Fail(base::Error::WithCauses(
        fmt::format("parsing {}: {}", base::Quote(part), base::ErrSyntax.msg), base::ErrSyntax));
  }
  return base::ParseInt64(part);
}

}  // namespace

std::string Cents::String() const {
  const char* sign = v_ < 0 ? "-" : "";
  uint64_t mag = v_ < 0 ? 0 - static_cast<uint64_t>(v_) : static_cast<uint64_t>(v_);
  return fmt::format("{}{}.{:02d}", sign, mag / 100, mag % 100);
}

base::Result<Cents> ParseCents(std::string_view s) {
  // Every failure wraps ErrParse and quotes the argument as it was passed.
  auto fail = [&](std::string detail) -> base::Result<Cents> {
    return base::Fail(
        base::Error::WithCauses(fmt::format("{}: {}", ErrParse.msg, detail), ErrParse));
  };
  std::string_view t = base::TrimSpace(s);
  if (t.empty()) return fail("empty string");

  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return fail(fmt::format("sign with no digits in {}", base::Quote(s)));

  std::string_view intPart = t, fracPart;
  size_t dot = t.find('.');
  if (dot != std::string_view::npos) {
    intPart = t.substr(0, dot);
    fracPart = t.substr(dot + 1);
    if (fracPart.find('.') != std::string_view::npos) {
      return fail(fmt::format("multiple decimal points in {}", base::Quote(s)));
    }
    if (fracPart.size() > 2) {
      return fail(fmt::format("{} has more than 2 decimal places (minor unit is 1/{})",
                              base::Quote(s), minorPerMajor));
    }
  }
  // 1.5 reads as 1.50, .5 as 0.50, 5. as 5.00 and a lone point as 0.
  char frac2[2] = {'0', '0'};
  for (size_t i = 0; i < fracPart.size(); i++) frac2[i] = fracPart[i];
  if (intPart.empty()) intPart = "0";

  auto major = readPart(intPart);
  if (!major) {
    return base::Fail(
        base::Error::WithCauses(fmt::format("{}: integer part of {}: {}", ErrParse.msg,
                                            base::Quote(s), major.error().Message()),
                                ErrParse, major.error()));
  }
  auto frac = readPart(std::string_view(frac2, 2));
  if (!frac) {
    return base::Fail(
        base::Error::WithCauses(fmt::format("{}: fractional part of {}: {}", ErrParse.msg,
                                            base::Quote(s), frac.error().Message()),
                                ErrParse, frac.error()));
  }
  if (*major > (INT64_MAX - *frac) / minorPerMajor) {
    return fail(fmt::format("{} overflows int64 minor units", base::Quote(s)));
  }
  int64_t v = *major * minorPerMajor + *frac;
  return Cents(neg ? -v : v);
}

}  // namespace money
