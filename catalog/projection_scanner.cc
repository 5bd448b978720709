// Reading the exact form the writer gives, and nothing else, without a
// parser: what most snapshot lookups take.
#include "catalog/projection.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace catalog {
namespace {

// Fast reading: the exact form AppendJSON writes and nothing else. Every
// "no" sends the text to the general reader, which then decides.

class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool atEnd() const { return p_ == end_; }

  template <size_t N>
  bool lit(const char (&s)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, s, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool text(std::string& out) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    out.clear();
    const char* run = p_;
    while (p_ != end_) {
      skipPlain();
      if (p_ == end_) break;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, static_cast<size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c >= 0x20 && c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        // Outside strings the form is ASCII, so it holds only documents that
        // are valid UTF-8 from here to the end: checked once, at the first
        // byte above 0x7F, and from then on a lead byte tells the length.
        if (!utf8Checked_) {
          if (!base::json::ValidUTF8(std::string_view(p_, static_cast<size_t>(end_ - p_)))) {
            return false;
          }
          utf8Checked_ = true;
        }
        p_ += c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        continue;
      }
      if (c != '\\') return false;  // a raw control character
      out.append(run, static_cast<size_t>(p_ - run));
      if (!escape(out)) return false;
      run = p_;
    }
    return false;
  }

  // -?(0|[1-9][0-9]*) within int64; what follows is checked by the next lit.
  bool integer(int64_t& out) {
    const char* q = p_;
    bool neg = q != end_ && *q == '-';
    if (neg) ++q;
    size_t used = 0;
    if (base::json::ReadDigitRun(std::string_view(q, static_cast<size_t>(end_ - q)), neg, out,
                                 used) != base::json::IntForm::integer ||
        (*q == '0' && used > 1)) {  // a leading zero stands alone
      return false;
    }
    p_ = q + used;
    return true;
  }

  bool boolean(bool& out) {
    if (lit("true")) {
      out = true;
      return true;
    }
    if (lit("false")) {
      out = false;
      return true;
    }
    return false;
  }

 private:
  // Skips plain string bytes (printable ASCII other than quote and backslash)
  // eight at a time; stops at or shortly before the first other byte.
  void skipPlain() {
#if defined(__SSE2__)
    const __m128i quote16 = _mm_set1_epi8('"'), backslash16 = _mm_set1_epi8('\\'),
                  space16 = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed compare: bytes from 0x80 up count as negative, so below 0x20.
      __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote16), _mm_cmpeq_epi8(v, backslash16)),
                       _mm_cmplt_epi8(v, space16));
      if (int mask = _mm_movemask_epi8(special)) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
      uint64_t special = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                         ((w - ones * 0x20) & ~w) | w;
      if (special & highs) return;
      p_ += 8;
    }
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // At a backslash: appends the escaped character. Surrogate escapes are left
  // to the general reader (we never write them).
  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    char e = p_[1];
    char c = 0;
    switch (e) {
      case '"':
        c = '"';
        break;
      case '\\':
        c = '\\';
        break;
      case '/':
        c = '/';
        break;
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'u': {
        if (end_ - p_ < 6) return false;
        unsigned cp = 0;
        for (int i = 2; i < 6; i++) {
          int h = hexValue(p_[i]);
          if (h < 0) return false;
          cp = cp << 4 | static_cast<unsigned>(h);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        char u[3];
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          u[0] = static_cast<char>(0xC0 | cp >> 6);
          u[1] = static_cast<char>(0x80 | (cp & 0x3F));
          out.append(u, 2);
        } else {
          u[0] = static_cast<char>(0xE0 | cp >> 12);
          u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          u[2] = static_cast<char>(0x80 | (cp & 0x3F));
          out.append(u, 3);
        }
        p_ += 6;
        return true;
      }
      default:
        return false;
    }
    out.push_back(c);
    p_ += 2;
    return true;
  }

  const char* p_;
  const char* end_;
  bool utf8Checked_ = false;  // the bytes from the first one above 0x7F on are valid UTF-8
};

}  // namespace

namespace internal {

bool DecodeProjectionFast(std::string_view json, Projection& p) {
  p = Projection();
  Scanner s(json);
  int64_t price = 0;
  bool ok = s.lit(R"({"id":)") && s.text(p.ID) && s.lit(R"(,"sku":)") && s.text(p.SKU) &&
            (!s.lit(R"(,"title":)") || s.text(p.Title)) && s.lit(R"(,"price_inc_vat":)") &&
            s.integer(price) && (!s.lit(R"(,"currency":)") || s.text(p.Currency)) &&
            s.lit(R"(,"tax_class":)") && s.text(p.TaxClass) && s.lit(R"(,"inventory_tracked":)") &&
            s.boolean(p.InventoryTracked) && s.lit(R"(,"drop_ship":)") && s.boolean(p.DropShip) &&
            (!s.lit(R"(,"category":)") || s.text(p.Category)) &&
            (!s.lit(R"(,"brand":)") || s.text(p.Brand)) &&
            (!s.lit(R"(,"image":)") || s.text(p.Image)) && s.lit(R"(,"updated_at":)") &&
            s.integer(p.UpdatedAt) && s.lit("}") && s.atEnd();
  p.PriceIncVat = price;
  return ok;
}

}  // namespace internal

}  // namespace catalog
