#include "base/unicode.h"

#include <utf8proc.h>

namespace base {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, r = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, r = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  for (size_t i = 1; i < n; i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return {0, 0};
    r = (r << 6) | (b & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {0, 0};
  return {r, n};
}

bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

namespace {
// Width of the White_Space character that ends s, or 0.
size_t trailingSpace(std::string_view s) {
  for (size_t w = 1; w <= 4 && w <= s.size(); w++) {
    auto [r, n] = DecodeRune(s.substr(s.size() - w));
    if (n == w) return IsSpace(r) ? w : 0;
  }
  return 0;
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (n == 0 || !IsSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t w = trailingSpace(s);
    if (w == 0) break;
    s.remove_suffix(w);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    if (r < 0x80) {
      out.push_back(r >= 'A' && r <= 'Z' ? static_cast<char>(r + 32) : static_cast<char>(r));
    } else {
      utf8proc_uint8_t buf[4];
      auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(r));
      auto len = utf8proc_encode_char(lower, buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
    i += n;
  }
  return out;
}

}  // namespace base
