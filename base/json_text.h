// JSON text as RFC 8259 defines it, for the readers of every document the
// system takes in (event envelopes, update batches, items and schemas files).
// The module's other parts: json_escape.h (writing strings), json_kind.h
// (names of kinds), json_padded.h (input for simdjson) and, for the readers'
// .cc files only, json_ondemand.h (simdjson glue).
//
// The parser the readers use (simdjson) is stricter than the grammar: it
// refuses numbers beyond its integer or double range and strings holding a
// lone surrogate escape, even in members nobody reads. So the readers check
// the grammar here, let the parser skip what they do not read, and judge the
// tokens they do read with the helpers below. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {

// Deepest nesting of arrays and objects Validate accepts.
inline constexpr int maxDepth = 1024;

// Checks that text is exactly one JSON value, optionally surrounded by white
// space: the grammar, escapes and UTF-8 of strings, nesting up to maxDepth.
// Every number the grammar allows passes, however large, and so does every
// \u escape, lone surrogates included. The error reads "json: ..." and gives
// the byte offset.
Error Validate(std::string_view text);

// Reads the string token at the start of token (which begins with its
// opening quote; anything after the closing quote is ignored) into out,
// resolving escapes. A surrogate escape that is not half of a pair becomes
// U+FFFD. False when the token is not a well-formed string; bytes other than
// escapes are copied unchecked.
bool ReadString(std::string_view token, std::string& out);

// ReadString for a member name the parser only points into: nameStart is just
// past its opening quote, in a checked document whose bytes end at end.
inline bool ReadName(const char* nameStart, const char* end, std::string& out) {
  return ReadString(std::string_view(nameStart - 1, static_cast<size_t>(end - nameStart + 1)), out);
}

// How a number token reads as a signed 64-bit integer.
enum class IntForm {
  integer,     // in range; stored
  outOfRange,  // an integer beyond the signed 64-bit range
  fraction,    // a fraction or an exponent
  notNumber,   // not a JSON number
};

// Reads a number token (trailing white space allowed) as an integer.
IntForm ReadInt64(std::string_view token, int64_t& out);

// The one reader of decimal integers, behind ReadDigits, ReadInt64,
// base::ParseInt64, the projection scanner and the time reader: the run of
// ASCII digits at the start of s (leading zeros allowed) as the magnitude of
// a signed 64-bit integer, negative when negative is set. used is set to the
// run's length; an empty run is IntForm::notNumber. out is set only for
// IntForm::integer.
inline IntForm ReadDigitRun(std::string_view s, bool negative, int64_t& out, size_t& used) {
  // Nineteen digits never overflow 64 bits; only the ones after them are
  // multiplied with a check.
  const size_t n = s.size(), plain = n < 19 ? n : 19;
  uint64_t v = 0;
  size_t i = 0;
  for (; i < plain; i++) {
    auto d = static_cast<unsigned char>(s[i] - '0');
    if (d > 9) break;
    v = v * 10 + d;
  }
  bool over = false;
  if (i == plain) {
    for (; i < n; i++) {
      auto d = static_cast<unsigned char>(s[i] - '0');
      if (d > 9) break;
      over |= __builtin_mul_overflow(v, uint64_t{10}, &v);
      over |= __builtin_add_overflow(v, uint64_t{d}, &v);
    }
  }
  used = i;
  if (i == 0) return IntForm::notNumber;
  constexpr uint64_t limit = uint64_t{1} << 63;  // the magnitude of the smallest int64
  if (over || v > (negative ? limit : limit - 1)) return IntForm::outOfRange;
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return IntForm::integer;
}

// ReadDigitRun for text that must be digits and nothing else: any other byte
// makes it IntForm::notNumber, even after digits beyond the range.
inline IntForm ReadDigits(std::string_view digits, bool negative, int64_t& out) {
  int64_t v = 0;
  size_t used = 0;
  IntForm form = ReadDigitRun(digits, negative, v, used);
  if (used != digits.size()) return IntForm::notNumber;
  if (form == IntForm::integer) out = v;
  return form;
}

// True when token (trailing white space allowed) is a JSON number.
bool IsNumber(std::string_view token);

// True when s is valid UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF); simdjson's checker does the work.
bool ValidUTF8(std::string_view s);

}  // namespace base::json
