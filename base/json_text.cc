/*
 * Checks JSON text against the grammar and reads single string and number tokens. The validator
 * makes one forward pass with its own stack of open containers instead of recursion, and its
 * errors name a byte offset. The token readers work apart from it: strings are unescaped into the
 * caller's buffer, while the number readers share one scanner and accept a token when the match
 * covers all of it but trailing white space.
 */
#include "base/json_text.h"

#include <simdjson.h>

#include <vector>

#include "base/unicode.h"

namespace base::json {
namespace {

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p (at least four bytes), or -1.
int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; i++) {
    int h = hexValue(p[i]);
    if (h < 0) return -1;
    // Shifts before it combines: "00e9" goes through 0, 0, 14 and ends at 233.
    v = v << 4 | h;
  }
  return v;
}

// Length of the number at the start of s (the grammar's longest match), or 0.
// *integral tells whether it has neither fraction nor exponent.
size_t numberLength(std::string_view s, bool* integral) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') i++;
  if (i == n || !isDigit(s[i])) return 0;
  // A leading zero stands alone, so "012" matches one byte and the caller finds the rest left
  // over.
  if (s[i] == '0') {
    i++;
  } else {
    while (i < n && isDigit(s[i])) i++;
  }
  bool whole = true;
  if (i < n && s[i] == '.') {
    whole = false;
    i++;
    // A point without a digit after it spoils the whole match: "1." gives 0, not the length of
    // "1".
    if (i == n || !isDigit(s[i])) return 0;
    while (i < n && isDigit(s[i])) i++;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    whole = false;
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    if (i == n || !isDigit(s[i])) return 0;
    while (i < n && isDigit(s[i])) i++;
  }
  if (integral) *integral = whole;
  return i;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isWhite(s.back())) s.remove_suffix(1);
  return s;
}

// Appends cp as one to four UTF-8 bytes: U+20AC becomes E2 82 AC. cp must be at most 0x10FFFF and
// no surrogate, which ReadString sees to before calling.
void appendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One pass over the text, with i_ at the next unread byte. The reading helpers return an empty
// error on success and leave i_ past what they consumed. The text is viewed, not copied, so it
// must outlive the run.
class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {}

  // The outer loop expects a value, the inner one whatever may follow a finished value. In [1,{}]
  // the bracket is pushed, 1 is read, the comma breaks back to the outer loop, {} opens and closes
  // at once, and the last bracket empties the stack, after which the text must end.
  Error run() {
    std::vector<char> open;  // '{' or '[' per level
    skipWhite();
    for (;;) {
      // A value is expected at i_.
      if (i_ == s_.size()) return endError();
      char c = s_[i_];
      if (c == '{' || c == '[') {
        // Tested before the push, so exactly maxDepth levels are allowed and the offset is that of
        // the bracket one too deep.
        if (open.size() == static_cast<size_t>(maxDepth)) {
          return Errorf("json: nesting deeper than {} at offset {}", maxDepth, i_);
        }
        open.push_back(c);
        i_++;
        skipWhite();
        char close = c == '{' ? '}' : ']';
        // An empty container is recognised just here, right after its opening. After a comma a
        // value or name must follow, which is why [1,] is refused.
        if (i_ < s_.size() && s_[i_] == close) {
          i_++;
          open.pop_back();
        } else if (c == '{') {
          if (Error err = memberName()) return err;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (Error err = string()) return err;
      } else if (c == '-' || isDigit(c)) {
        size_t n = numberLength(s_.substr(i_), nullptr);
        if (n == 0) return Errorf("json: invalid number at offset {}", i_);
        i_ += n;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return charError("looking for a value");
      }
      // After a value: close containers, or go on to the next element.
      for (;;) {
        skipWhite();
        if (open.empty()) {
          if (i_ != s_.size()) return charError("after the top-level value");
          return {};
        }
        if (i_ == s_.size()) return endError();
        char top = open.back();
        char d = s_[i_];
        if (d == ',') {
          i_++;
          skipWhite();
          if (top == '{') {
            if (Error err = memberName()) return err;
          }
          // Leaves the inner loop with i_ where the next value should start; for an object, its
          // name and colon are already consumed.
          break;
        }
        if (d == (top == '{' ? '}' : ']')) {
          i_++;
          open.pop_back();
          // The closed container is itself a finished value, so its parent is looked at next.
          continue;
        }
        return charError(top == '{' ? "after an object member" : "after an array element");
      }
    }
  }

 private:
  void skipWhite() {
    while (i_ < s_.size() && isWhite(s_[i_])) i_++;
  }

  bool literal(std::string_view word) {
    // Near the end substr gives a shorter piece, which compares unequal. i_ moves on a match
    // alone, so the caller can try one word after another.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  Error endError() const { return Errorf("json: unexpected end of input at offset {}", i_); }

  // Needs i_ to be on a byte, so callers rule out the end of input first. Bytes outside printable
  // ASCII appear in hex.
  Error charError(std::string_view where) const {
    auto c = static_cast<unsigned char>(s_[i_]);
    if (c >= 0x20 && c < 0x7F) {
      return Errorf("json: invalid character '{}' {} at offset {}", static_cast<char>(c), where,
                    i_);
    }
    return Errorf("json: invalid byte {:#04x} {} at offset {}", c, where, i_);
  }

  // A member's name, the colon and the white space up to its value.
  Error memberName() {
    if (i_ == s_.size()) return endError();
    if (s_[i_] != '"') return charError("looking for a member name");
    if (Error err = string()) return err;
    skipWhite();
    if (i_ == s_.size()) return endError();
    if (s_[i_] != ':') return charError("after a member name");
    i_++;
    skipWhite();
    return {};
  }

  Error string() {
    // Called with i_ on the opening quote, whose offset is kept for the unterminated case.
    size_t start = i_++;
    const size_t n = s_.size();
    while (i_ < n) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        return {};
      }
      if (c == '\\') {
        if (i_ + 1 == n) break;
        char e = s_[i_ + 1];
        if (e == 'u') {
          if (n - i_ < 6 || hex4(s_.data() + i_ + 2) < 0) {
            return Errorf("json: invalid \\u escape at offset {}", i_);
          }
          i_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
          i_ += 2;
        } else {
          return Errorf("json: invalid escape at offset {}", i_);
        }
        continue;
      }
      if (c < 0x20) return Errorf("json: control character {:#04x} in string at offset {}", c, i_);
      if (c < 0x80) {
        i_++;
        continue;
      }
      size_t w = DecodeRune(s_.substr(i_)).second;
      // A width of 0 marks an invalid sequence; adding it to i_ would leave the loop in place
      // forever.
      if (w == 0) return Errorf("json: invalid UTF-8 in string at offset {}", i_);
      i_ += w;
    }
    return Errorf("json: unterminated string starting at offset {}", start);
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Error Validate(std::string_view text) { return Validator(text).run(); }

// Copies unescaped stretches in one go: run is the first byte not yet copied, and the stretch is
// flushed at an escape or the closing quote. Bytes after that quote are ignored. When the result
// is false, out may hold part of the text.
bool ReadString(std::string_view token, std::string& out) {
  out.clear();
  if (token.empty() || token[0] != '"') return false;
  const size_t n = token.size();
  size_t i = 1, run = 1;
  while (i < n) {
    char c = token[i];
    if (c == '"') {
      out.append(token.data() + run, i - run);
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      i++;
      continue;
    }
    out.append(token.data() + run, i - run);
    if (i + 1 == n) return false;
    char e = token[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        if (n - i < 4) return false;
        int cp = hex4(token.data() + i);
        if (cp < 0) return false;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && n - i >= 6 && token[i] == '\\' && token[i + 1] == 'u') {
          int lo = hex4(token.data() + i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            appendRune(out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                                (static_cast<uint32_t>(lo) - 0xDC00));
            i += 6;
            break;
          }
        }
        // A lone half of a pair stands for nothing: the replacement character.
        appendRune(out, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : static_cast<uint32_t>(cp));
        break;
      }
      default:
        return false;
    }
    run = i;
  }
  return false;
}

// Goes by spelling, not value: 1.0 and 1e3 count as fractions although both are whole. The sign is
// stripped and passed separately.
IntForm ReadInt64(std::string_view token, int64_t& out) {
  token = trimRight(token);
  bool integral = false;
  if (token.empty() || numberLength(token, &integral) != token.size()) return IntForm::notNumber;
  if (!integral) return IntForm::fraction;
  bool neg = token[0] == '-';
  return ReadDigits(token.substr(neg ? 1 : 0), neg, out);
}

// White space in front is not trimmed, so such a token is no number.
bool IsNumber(std::string_view token) {
  token = trimRight(token);
  return !token.empty() && numberLength(token, nullptr) == token.size();
}

bool ValidUTF8(std::string_view s) {
  // An empty view may have a null data pointer, so it is answered without calling the library.
  return s.empty() || simdjson::validate_utf8(s.data(), s.size());
}

}  // namespace base::json
