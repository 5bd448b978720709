/*
 * Converts nanosecond counts to text and back. Formatting builds the text from the right, peeling
 * decimal digits off an unsigned magnitude, and puts the sign on last. Parsing consumes the text
 * from the left, one number with its unit at a time, and sums the terms in an unsigned total that
 * gets its sign at the end. Magnitudes may reach 2^63 because the most negative count has no
 * positive int64_t counterpart.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/quote.h"

namespace base {
namespace {

// Writes the fraction of v/10^prec, dropping trailing zeros (and the point
// with them); returns v/10^prec.
uint64_t fracText(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Stays true from the first nonzero digit on, so inner zeros survive: 7500 with prec 3 yields
    // 0, 0, 5, which puts ".5" before the unit and returns 7.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out = "." + digits + out;
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Unsigned negation wraps modulo 2^64, so INT64_MIN becomes 2^63; negating the signed value
  // would overflow.
  if (neg) u = -u;
  std::string tail;  // built from the right
  if (u < 1000000000) {
    int prec;
    if (u < 1000) {
      tail = std::to_string(u) + "ns";
      return neg ? "-" + tail : tail;
    } else if (u < 1000000) {
      prec = 3;
      tail = "µs";
    } else {
      prec = 6;
      tail = "ms";
    }
    u = fracText(tail, u, prec);
    tail = std::to_string(u) + tail;
  } else {
    tail = "s";
    u = fracText(tail, u, 9);
    tail = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      tail = std::to_string(u % 60) + "m" + tail;
      u /= 60;
      if (u > 0) tail = std::to_string(u) + "h" + tail;
    }
  }
  return neg ? "-" + tail : tail;
}

Result<Duration> ParseDuration(std::string_view orig) {
  constexpr uint64_t limit = uint64_t{1} << 63;
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + Quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Comes after the sign is removed, so "-0" and "+0" pass as well. No other number may go without
  // a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap.
      if (v > limit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > limit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); j++) {
        if (overflow) continue;
        // Digits beyond what f can hold are still consumed but change neither f nor scale, so f /
        // scale keeps its value.
        if (f > (limit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > limit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A point needs a digit on at least one side: ".5s" and "1.s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) u++;
    if (u == 0) return Fail(Error::New("time: missing unit in duration " + Quote(orig)));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unitText == "ns")
      unit = 1;
    else if (unitText == "us" || unitText == "µs" || unitText == "μs")
      unit = 1000;
    else if (unitText == "ms")
      unit = 1000000;
    else if (unitText == "s")
      unit = 1000000000;
    else if (unitText == "m")
      unit = 60ull * 1000000000;
    else if (unitText == "h")
      unit = 3600ull * 1000000000;
    else {
      return Fail(
          Error::New("time: unknown unit " + Quote(unitText) + " in duration " + Quote(orig)));
    }
    // Dividing the limit avoids a wrapping product: for hours the quotient is 2562047, so 3000000h
    // stops here.
    if (v > limit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale 10, which adds 1800000000000 to the whole hour. The cast cuts
      // off parts of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > limit) return invalid();
    }
    total += v;
    if (total > limit) return invalid();
  }
  // Handled before the next check because a total of 2^63 is valid with a minus sign, as
  // INT64_MIN, and too large without one.
  if (neg) return Duration(static_cast<int64_t>(-total));
  if (total > limit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace base
