/*
 * Folds a key into the caller's buffer one character at a time, giving up at the first that cannot
 * match; after false, len covers only the part folded so far.
 */
#include "base/keyfold.h"

namespace base {

bool FoldKey(std::string_view key, char* buf, size_t cap, size_t& len) {
  len = 0;
  for (size_t i = 0; i < key.size();) {
    // Each character folds to one byte, so this check before the write suffices, and exactly cap
    // characters still fit.
    if (len == cap) return false;
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      buf[len++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      i++;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      buf[len++] = 'k';
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      buf[len++] = 's';
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace base
