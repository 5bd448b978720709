#include "base/quote.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/unicode.h"

namespace base {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r) {
  if (r == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void hexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(hexDigits[(v >> shift) & 0xf]);
}

// Appends s to out, escaped. With quoting, quotes and backslashes are
// escaped too; without, they stay as they are.
void appendEscaped(std::string& out, std::string_view s, bool quoting) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = DecodeRune(s.substr(i));
    if (width == 0) {  // invalid byte
      hexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    std::string_view raw = s.substr(i, width);
    i += width;
    switch (r) {
      case U'"':
        out += quoting ? "\\\"" : "\"";
        continue;
      case U'\\':
        out += quoting ? "\\\\" : "\\";
        continue;
      case U'\a':
        out += "\\a";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrint(r)) {
      out += raw;
    } else if (r < 0x20 || r == 0x7f) {
      hexEscape(out, 'x', r, 2);
    } else if (r < 0x10000) {
      hexEscape(out, 'u', r, 4);
    } else {
      hexEscape(out, 'U', r, 8);
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view text) {
  // Most lines are printable ASCII throughout: those are copied as they are.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  appendEscaped(out, text, false);
  return out;
}

}  // namespace base
