// The few Unicode operations the system needs on UTF-8 text: decoding one
// code point, trimming White_Space and simple lower-casing.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace base {

// Decodes the code point at the start of s. Returns {rune, width}; width 0
// means the first byte does not start valid UTF-8 (or s is empty).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// True for the code points with the Unicode White_Space property.
bool IsSpace(char32_t r);

// Removes leading and trailing White_Space characters.
std::string_view TrimSpace(std::string_view s);

// Unicode simple lower-casing, code point by code point; bytes that are not
// valid UTF-8 are kept unchanged.
std::string ToLower(std::string_view s);

}  // namespace base
