#include "flat_json.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace vessand_py {
namespace {

using Byte = unsigned char;

// What json's scanner takes as white space between tokens.
inline bool isSpace(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline const Byte* skipSpace(const Byte* p, const Byte* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

// --- keys --------------------------------------------------------------------
// Every projection repeats the same dozen keys: their strs are made once,
// interned, and kept in a small table keyed by their bytes. The table is
// bounded (a slot is overwritten on a collision), so a file with endless
// distinct keys costs nothing but misses.

constexpr size_t keySlots = 128;
constexpr size_t maxCachedKey = 31;

struct KeySlot {
  PyObject* str = nullptr;  // owned (interned); null while the slot is free
  size_t len = 0;
  char bytes[maxCachedKey];
};

// Touched only with the GIL held.
KeySlot keyCache[keySlots];

inline size_t keyHash(const Byte* s, size_t n) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < n; ++i) h = (h ^ s[i]) * 16777619u;
  return h & (keySlots - 1);
}

// An ASCII str of s[0, n), which holds no byte above 0x7f.
PyObject* asciiStr(const Byte* s, size_t n) {
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (str != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(str), s, n);
  return str;
}

// The key s[0, n) (ASCII, no escapes), from the table when it is there.
PyObject* cachedKey(const Byte* s, size_t n) {
  if (n > maxCachedKey) return asciiStr(s, n);
  KeySlot& slot = keyCache[keyHash(s, n)];
  if (slot.str != nullptr && slot.len == n && std::memcmp(slot.bytes, s, n) == 0) {
    Py_INCREF(slot.str);
    return slot.str;
  }
  PyObject* str = asciiStr(s, n);
  if (str == nullptr) return nullptr;
  PyUnicode_InternInPlace(&str);
  Py_XDECREF(slot.str);
  slot.str = str;
  slot.len = n;
  std::memcpy(slot.bytes, s, n);
  Py_INCREF(str);
  return str;
}

// --- strings -----------------------------------------------------------------

// The value of four hex digits at p (either case), or -1.
inline int32_t hex4(const Byte* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const Byte c = p[i];
    int32_t d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v << 4 | d;
  }
  return v;
}

// One UTF-8 sequence at p (p < end, *p >= 0x80), decoded as Python's strict
// decoder does: no overlong forms, no surrogates, nothing above U+10FFFF.
// Returns the code point and advances p, or -1 for anything else (which
// json.loads, decoding with 'surrogatepass', may still accept: it decides).
int32_t utf8Char(const Byte*& p, const Byte* end) {
  const Byte c = *p;
  size_t need;
  int32_t cp;
  Byte lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  if (static_cast<size_t>(end - p) <= need) return -1;
  for (size_t i = 1; i <= need; ++i) {
    const Byte b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return -1;
    cp = cp << 6 | (b & 0x3F);
  }
  p += need + 1;
  return cp;
}

// Code points of a string with escapes; reused, touched only with the GIL
// held and by nothing that can run Python code.
std::vector<Py_UCS4>& escapeBuffer() {
  static std::vector<Py_UCS4> buf;
  return buf;
}

// The string whose text starts at s (just past its opening quote) and holds
// an escape: decoded into code points as json's scanner does, escapes,
// surrogate pairs and lone surrogates alike. On success *next is past the
// closing quote. nullptr without an error: not for this reader.
PyObject* escapedStr(const Byte* s, const Byte* end, const Byte** next) {
  std::vector<Py_UCS4>& out = escapeBuffer();
  out.clear();
  const Byte* p = s;
  for (;;) {
    if (p >= end) return nullptr;
    const Byte c = *p;
    if (c == '"') break;
    if (c < 0x20) return nullptr;  // json refuses raw control characters
    if (c < 0x80) {
      if (c != '\\') {
        out.push_back(c);
        ++p;
        continue;
      }
      if (end - p < 2) return nullptr;
      Py_UCS4 e;
      switch (p[1]) {
        case '"':
          e = '"';
          break;
        case '\\':
          e = '\\';
          break;
        case '/':
          e = '/';
          break;
        case 'b':
          e = '\b';
          break;
        case 'f':
          e = '\f';
          break;
        case 'n':
          e = '\n';
          break;
        case 'r':
          e = '\r';
          break;
        case 't':
          e = '\t';
          break;
        case 'u': {
          if (end - p < 6) return nullptr;
          int32_t cp = hex4(p + 2);
          if (cp < 0) return nullptr;
          p += 6;
          // A high surrogate joins a low one escaped right after it; any
          // other surrogate stays alone in the str, as json leaves it.
          if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const int32_t low = hex4(p + 2);
            if (low < 0) return nullptr;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              p += 6;
            }
          }
          out.push_back(static_cast<Py_UCS4>(cp));
          continue;
        }
        default:
          return nullptr;
      }
      out.push_back(e);
      p += 2;
      continue;
    }
    const int32_t cp = utf8Char(p, end);
    if (cp < 0) return nullptr;
    out.push_back(static_cast<Py_UCS4>(cp));
  }
  *next = p + 1;
  // Narrows to the smallest kind that holds the code points.
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                   static_cast<Py_ssize_t>(out.size()));
}

// The string whose text starts at s (just past its opening quote); a key
// comes from the key table when it is plain ASCII. On success *next is past
// the closing quote. nullptr without an error: not for this reader.
PyObject* str(const Byte* s, const Byte* end, const Byte** next, bool key) {
  const Byte* p = s;
  Byte high = 0;  // or of every byte: its top bit tells non-ASCII text
  for (;;) {
    if (p >= end) return nullptr;
    const Byte c = *p;
    if (c == '"') break;
    if (c == '\\') return escapedStr(s, end, next);
    if (c < 0x20) return nullptr;
    high |= c;
    ++p;
  }
  *next = p + 1;
  const size_t n = static_cast<size_t>(p - s);
  if (high < 0x80) return key ? cachedKey(s, n) : asciiStr(s, n);
  PyObject* decoded =
      PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(s), static_cast<Py_ssize_t>(n), nullptr);
  if (decoded == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();  // invalid UTF-8 or an encoded surrogate: json.loads decides
  }
  return decoded;
}

// --- other values ------------------------------------------------------------

// An integer of at most 18 digits (always within 64 bits) at p; a fraction,
// an exponent or a longer integer is json.loads's to read.
PyObject* integer(const Byte* p, const Byte* end, const Byte** next) {
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p >= end) return nullptr;
  int64_t v = 0;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    const Byte* first = p;
    while (p < end && *p >= '0' && *p <= '9') {
      if (p - first == 18) return nullptr;
      v = v * 10 + (*p - '0');
      ++p;
    }
  } else {
    return nullptr;  // "-Infinity" and friends
  }
  if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return nullptr;
  *next = p;
  return PyLong_FromLongLong(negative ? -v : v);
}

inline bool literal(const Byte* p, const Byte* end, const char* word, size_t n) {
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, word, n) == 0;
}

// The value at p (not white space); nullptr without an error: not for this
// reader.
PyObject* value(const Byte* p, const Byte* end, const Byte** next) {
  switch (*p) {
    case '"':
      return str(p + 1, end, next, false);
    case 't':
      if (!literal(p, end, "true", 4)) return nullptr;
      *next = p + 4;
      Py_RETURN_TRUE;
    case 'f':
      if (!literal(p, end, "false", 5)) return nullptr;
      *next = p + 5;
      Py_RETURN_FALSE;
    case 'n':
      if (!literal(p, end, "null", 4)) return nullptr;
      *next = p + 4;
      Py_RETURN_NONE;
    default:
      if (*p == '-' || (*p >= '0' && *p <= '9')) return integer(p, end, next);
      return nullptr;  // an object, an array, NaN, ...
  }
}

// Fills dict with the members of the object whose text starts at p (just
// past its '{'). false: not for this reader, or a Python error is set.
bool members(PyObject* dict, const Byte* p, const Byte* end) {
  p = skipSpace(p, end);
  if (p < end && *p == '}') return skipSpace(p + 1, end) == end;
  for (;;) {
    if (p >= end || *p != '"') return false;
    PyObject* key = str(p + 1, end, &p, true);
    if (key == nullptr) return false;
    p = skipSpace(p, end);
    if (p >= end || *p != ':') {
      Py_DECREF(key);
      return false;
    }
    p = skipSpace(p + 1, end);
    PyObject* val = p < end ? value(p, end, &p) : nullptr;
    if (val == nullptr) {
      Py_DECREF(key);
      return false;
    }
    // A repeated key keeps its first place and takes the last value, as
    // json.loads's own inserts do.
    const int set = PyDict_SetItem(dict, key, val);
    Py_DECREF(key);
    Py_DECREF(val);
    if (set < 0) return false;
    p = skipSpace(p, end);
    if (p >= end) return false;
    if (*p == '}') return skipSpace(p + 1, end) == end;
    if (*p != ',') return false;
    p = skipSpace(p + 1, end);
  }
}

}  // namespace

PyObject* FlatObject(const char* text, size_t n) {
  const Byte* p = reinterpret_cast<const Byte*>(text);
  const Byte* end = p + n;
  p = skipSpace(p, end);
  if (p >= end || *p != '{') return nullptr;
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  if (!members(dict, p + 1, end)) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

}  // namespace vessand_py
