/*
 * Converts decimal text to 64-bit integers and doubles, and doubles back to text. The parsers
 * check the syntax themselves and report failures with the whole input quoted and ErrSyntax or
 * ErrRange as the cause. Both formatters start from the shortest digits that read back as the same
 * double and differ only in whether they may use an exponent.
 */
#include "base/numtext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/json_text.h"
#include "base/quote.h"

namespace base {
namespace {

Error numError(std::string_view s, const Sentinel& why) {
  return Error::WithCauses(fmt::format("parsing {}: {}", Quote(s), why.msg), Error(why));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Shortest round-trip digits and decimal exponent: value = 0.d1d2d3... * 10^point.
struct Digits {
  bool neg = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  // 1500 is digits "15" with point 4, and 0.05 is digits "5" with point -1.
  int point = 0;       // position of the decimal point relative to digits
};

Digits shortestDigits(double d) {
  Digits out;
  // signbit also sees the sign of negative zero, which d < 0 would miss.
  out.neg = std::signbit(d);
  if (d == 0) return out;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));  // d.ddde±XX
  size_t e = text.find('e');
  std::string_view mant = text.substr(0, e);
  // The copy gives atoi the terminating NUL that a view lacks.
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c != '.') out.digits.push_back(c);
  }
  while (!out.digits.empty() && out.digits.back() == '0') out.digits.pop_back();
  // The mantissa has one digit before its point and Digits has none, hence one more: 1.5e+03 gives
  // 4.
  out.point = exp + 1;
  return out;
}

std::string positional(const Digits& g) {
  std::string out = g.neg ? "-" : "";
  if (g.digits.empty()) return out + "0";
  int n = static_cast<int>(g.digits.size());
  if (g.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-g.point), '0');
    out += g.digits;
  } else if (g.point >= n) {
    out += g.digits;
    out.append(static_cast<size_t>(g.point - n), '0');
  } else {
    out += g.digits.substr(0, static_cast<size_t>(g.point));
    out += '.';
    out += g.digits.substr(static_cast<size_t>(g.point));
  }
  return out;
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view s) {
  // The sign is stripped from a copy so that errors can quote s in full.
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int64_t v = 0;
  switch (json::ReadDigits(t, neg, v)) {
    case json::IntForm::integer:
      return v;
    case json::IntForm::outOfRange:
      return Fail(numError(s, ErrRange));
    default:
      return Fail(numError(s, ErrSyntax));
  }
}

Result<double> ParseDouble(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDigit(s[i])) i++, intDigits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && isDigit(s[i])) i++, fracDigits++;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (intDigits + fracDigits == 0) return Fail(numError(s, ErrSyntax));
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) i++, expDigits++;
    if (expDigits == 0) return Fail(numError(s, ErrSyntax));
  }
  if (i != s.size()) return Fail(numError(s, ErrSyntax));
  // By now the text is plain decimal, so strtod never meets the hex, "inf" or "nan" forms it would
  // also take.
  std::string text(s);
  // strtod sets errno only on failure, so an old ERANGE must be cleared first.
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  // ERANGE can also mean underflow, which is accepted: "1e400" fails, while "1e-400" yields zero.
  if (errno == ERANGE && std::isinf(v)) return Fail(numError(s, ErrRange));
  return v;
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  Digits g = shortestDigits(d);
  if (g.digits.empty()) return g.neg ? "-0" : "0";
  int exp = g.point - 1;
  // exp belongs to the first digit: 1e20 is written out in full, 1e21 becomes "1e+21", and 0.00001
  // becomes "1e-05" with its exponent padded to two digits.
  if (exp >= -4 && exp < 21) return positional(g);
  std::string out = g.neg ? "-" : "";
  out += g.digits[0];
  if (g.digits.size() > 1) {
    out += '.';
    out += g.digits.substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string FormatDoublePlain(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // No exponent at any size: 1e21 comes out as a 1 and 21 zeros.
  return positional(shortestDigits(d));
}

}  // namespace base
