// JSON text as RFC 8259 defines it, for the readers of every document the
// system takes in (event envelopes, update batches, items and schemas files).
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

// True when token (trailing white space allowed) is a JSON number.
bool IsNumber(std::string_view token);

}  // namespace base::json
