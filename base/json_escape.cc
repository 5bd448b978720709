#include "base/json_escape.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>

#include "base/json_text.h"
#include "base/unicode.h"

namespace base::json {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  char e[6] = {'\\', 'u'};
  for (int i = 0; i < 4; i++) e[2 + i] = hexDigits[(cp >> (12 - 4 * i)) & 0xF];
  out.append(e, 6);
}

// What a byte needs inside an HTML-safe string: nothing, an escape, or a look
// at the UTF-8 sequence it starts (to catch U+2028, U+2029 and invalid bytes).
enum ByteClass : uint8_t { plainByte = 0, escapeByte = 1, highByte = 2 };

constexpr auto byteClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; c++) t[c] = escapeByte;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = escapeByte;
  for (int c = 0x80; c < 0x100; c++) t[c] = highByte;
  return t;
}();

// Skips plain bytes from i on, sixteen at a time where the machine allows.
// The byte at the result may still be plain; the caller goes on bytewise.
size_t skipPlainBytes(const char* s, size_t n, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'),
                space = _mm_set1_epi8(0x20);
  while (n - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed compare: bytes from 0x80 up count as negative, so below 0x20.
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt))),
        _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmplt_epi8(v, space)));
    if (int mask = _mm_movemask_epi8(special))
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  (void)s;
  (void)n;
#endif
  return i;
}

// Length of the UTF-8 sequence that the lead byte c starts, in text known to
// be valid UTF-8.
size_t validSequenceWidth(unsigned char c) { return c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

}  // namespace

void AppendHTMLSafeString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, run = 0;
  // Whether s is valid UTF-8 from its first byte above 0x7F on, checked once
  // when that byte is reached; most texts are, and then no sequence needs
  // checking on its own.
  enum { unchecked, valid, invalid } utf8 = unchecked;
  out.push_back('"');
  while (i < n) {
    i = skipPlainBytes(s.data(), n, i);
    if (i == n) break;
    unsigned char c = p[i];
    uint8_t cls = byteClasses[c];
    if (cls == plainByte) {
      i++;
      continue;
    }
    if (cls == highByte) {
      if (utf8 == unchecked) utf8 = ValidUTF8(s.substr(i)) ? valid : invalid;
      size_t w = utf8 == valid ? validSequenceWidth(c) : DecodeRune(s.substr(i)).second;
      // U+2028 and U+2029 are valid JSON but end lines in JavaScript.
      bool lineSep =
          w == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
      if (w != 0 && !lineSep) {
        i += w;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (lineSep) {
        appendUnicodeEscape(out, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
      } else {
        appendUnicodeEscape(out, 0xFFFD);
        i++;
      }
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      default:
        appendUnicodeEscape(out, c);
        break;  // other controls, < > &
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void AppendPlainString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hexDigits[c >> 4]);
          out.push_back(hexDigits[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace base::json
