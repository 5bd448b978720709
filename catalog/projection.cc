/*
 * Turns Projection and ProjectionUpdate records into compact JSON and reads them back. Writing
 * appends the members in one fixed order, leaving out some empty texts. DecodeProjection first
 * tries a strict scanner that knows just this written form, and on any deviation starts again with
 * the general reader, which checks the grammar, copies the text into a padded buffer and walks it
 * with simdjson. Update batches go straight to the general reader. Its parser and buffer are
 * shared by all calls on a thread, so one document must be finished before the next is started
 * there.
 */
#include "catalog/projection.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/json_ondemand.h"
#include "base/json_text.h"
#include "base/keyfold.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace catalog {
namespace {

// ---------------------------------------------------------------------------
// Writing

// What a byte needs inside a JSON string: nothing, an escape, or a look at
// the UTF-8 sequence it starts (to catch U+2028, U+2029 and invalid bytes).
enum ByteClass : uint8_t { plainByte = 0, escapeByte = 1, highByte = 2 };

constexpr auto byteClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; c++) t[c] = escapeByte;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = escapeByte;
  for (int c = 0x80; c < 0x100; c++) t[c] = highByte;
  return t;
}();

constexpr char hexDigits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0 when the
// first byte does not start one. Rejects overlong forms, surrogates and code
// points above U+10FFFF.
size_t utf8Width(const unsigned char* p, size_t n) {
  // Read without a length check, so n must be at least 1; the callers ask only while bytes remain.
  unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c < 0x80) return 1;
  // 0x80 to 0xBF can only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms
  // of ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    // The second byte carries the limits. After 0xE0 it must be at least 0xA0, or the code point
    // would fit in two bytes; after 0xED it may reach only 0x9F, since ED A0 80 would be the
    // surrogate U+D800.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    // After 0xF0 a second byte below 0x90 would mean a code point under U+10000, which is
    // overlong; after 0xF4 one above 0x8F would pass U+10FFFF, as F4 90 80 80 is U+110000.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Writes four hex digits, highest first, so cp must not exceed 0xFFFF. For 0x2028 the shifts by
// 12, 8, 4 and 0 give 2, 0, 2 and 8.
void appendUnicodeEscape(std::string& out, unsigned cp) {
  char e[6] = {'\\', 'u'};
  for (int i = 0; i < 4; i++) e[2 + i] = hexDigits[(cp >> (12 - 4 * i)) & 0xF];
  out.append(e, 6);
}

// Skips plain bytes from i on, sixteen at a time where the machine allows.
// The byte at the result may still be plain; the caller goes on bytewise.
size_t skipPlainBytes(const char* s, size_t n, size_t i) {
#if defined(__SSE2__)
  // The scan must stop at every byte that byteClasses does not call plain. A special byte added to
  // the table alone would be stepped over here and written unescaped.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'),
                space = _mm_set1_epi8(0x20);
  // The subtraction is unsigned, so i must not be greater than n.
  while (n - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed compare: bytes from 0x80 up count as negative, so below 0x20.
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt))),
        _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmplt_epi8(v, space)));
    // Bit k of the mask stands for byte k, so the lowest set bit is the first special byte: five
    // plain bytes and then a quote give mask bit 5 and the result i + 5.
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

void appendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, run = 0;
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
      size_t w = utf8Width(p + i, n - i);
      // U+2028 and U+2029 are valid JSON but end lines in JavaScript.
      bool lineSep =
          w == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
      // A valid sequence stays in the run and is copied unchanged later.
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

void appendInt(std::string& out, int64_t v) {
  // The longest int64 text, -9223372036854775808, has 20 characters, so to_chars can't run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void appendBool(std::string& out, bool b) {
  if (b) {
    out.append("true", 4);
  } else {
    out.append("false", 5);
  }
}

// Writes every member of p after the opening brace, without the closing one.
void appendMembers(std::string& out, const Projection& p) {
  // An estimate and not a limit: an eighth of the text for escapes and 200 bytes for names and
  // numbers. A text with many escapes makes the string grow further.
  size_t texts = p.ID.size() + p.SKU.size() + p.Title.size() + p.Currency.size() +
                 p.TaxClass.size() + p.Category.size() + p.Brand.size() + p.Image.size();
  out.reserve(out.size() + texts + texts / 8 + 200);
  // The order of the members, and which of them may be missing, must match DecodeProjectionFast.
  // If the two drift apart, decoding still works, but through the slower general reader.
  out.append(R"({"id":)");
  appendString(out, p.ID);
  out.append(R"(,"sku":)");
  appendString(out, p.SKU);
  // An omitted text reads back as empty, because decoding starts from a new Projection.
  if (!p.Title.empty()) {
    out.append(R"(,"title":)");
    appendString(out, p.Title);
  }
  out.append(R"(,"price_inc_vat":)");
  appendInt(out, p.PriceIncVat.Int64());
  if (!p.Currency.empty()) {
    out.append(R"(,"currency":)");
    appendString(out, p.Currency);
  }
  // Written even when empty, unlike the currency before it; the fast reader insists on this
  // member.
  out.append(R"(,"tax_class":)");
  appendString(out, p.TaxClass);
  out.append(R"(,"inventory_tracked":)");
  appendBool(out, p.InventoryTracked);
  out.append(R"(,"drop_ship":)");
  appendBool(out, p.DropShip);
  if (!p.Category.empty()) {
    out.append(R"(,"category":)");
    appendString(out, p.Category);
  }
  if (!p.Brand.empty()) {
    out.append(R"(,"brand":)");
    appendString(out, p.Brand);
  }
  if (!p.Image.empty()) {
    out.append(R"(,"image":)");
    appendString(out, p.Image);
  }
  out.append(R"(,"updated_at":)");
  appendInt(out, p.UpdatedAt);
}

// ---------------------------------------------------------------------------
// General reading: the grammar is checked by our own rule, then simdjson
// On-Demand reads the members we know and skips the rest unlooked-at. It
// may not judge those: it refuses valid JSON (numbers beyond its range, lone
// surrogate escapes) that must pass where nobody reads it.

namespace od = simdjson::ondemand;

enum class Field {
  id,
  sku,
  title,
  price,
  currency,
  taxClass,
  inventoryTracked,
  dropShip,
  category,
  brand,
  image,
  updatedAt,
  deleted,
  none
};

// "deleted" must stay the last entry, because matchKey drops the last one for records without that
// field.
constexpr base::KeyName<Field> fieldKeys[] = {
    {"id", Field::id},
    {"sku", Field::sku},
    {"title", Field::title},
    {"price_inc_vat", Field::price},
    {"currency", Field::currency},
    {"tax_class", Field::taxClass},
    {"inventory_tracked", Field::inventoryTracked},
    {"drop_ship", Field::dropShip},
    {"category", Field::category},
    {"brand", Field::brand},
    {"image", Field::image},
    {"updated_at", Field::updatedAt},
    {"deleted", Field::deleted},
};

// Without withDeleted, a "deleted" member matches nothing and is skipped like an unknown one,
// whatever its value.
Field matchKey(std::string_view key, bool withDeleted) {
  std::span<const base::KeyName<Field>> names(fieldKeys);
  return base::MatchKey(key, withDeleted ? names : names.first(names.size() - 1), Field::none);
}

std::string_view kindName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "boolean";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

base::Error jsonError(simdjson::error_code code) {
  return base::Errorf("json: {}", simdjson::error_message(code));
}

// Gives messages such as: cannot read string into field "price_inc_vat" (want integer).
base::Error kindError(std::string_view key, std::string_view want, std::string_view got) {
  return base::Errorf("cannot read {} into field \"{}\" (want {})", got, key, want);
}


// The kind is passed in because readObject has already asked for it to filter out null.
base::Error readText(od::value& v, od::json_type t, std::string_view key, std::string& out) {
  if (t != od::json_type::string) return kindError(key, "string", kindName(t));
  if (auto err = base::json::ReadStringValue(v, out)) return jsonError(err);
  return {};
}

// A number outside int64, or one with a fraction or exponent, is refused with its own wording
// instead of being clamped or rounded.
base::Error readInt(od::value& v, od::json_type t, std::string_view key, int64_t& out) {
  if (t != od::json_type::number) return kindError(key, "integer", kindName(t));
  // The token's own text decides, whatever range the parser has.
  switch (base::json::ReadInt64(v.raw_json_token(), out)) {
    case base::json::IntForm::integer:
      return {};
    case base::json::IntForm::outOfRange:
      return kindError(key, "integer", "number beyond the 64-bit range");
    case base::json::IntForm::fraction:
      return kindError(key, "integer", "number with fraction or exponent");
    case base::json::IntForm::notNumber:
      break;
  }
  return jsonError(simdjson::NUMBER_ERROR);
}

base::Error readBool(od::value& v, od::json_type t, std::string_view key, bool& out) {
  if (t != od::json_type::boolean) return kindError(key, "boolean", kindName(t));
  if (auto err = v.get_bool().get(out)) return jsonError(err);
  return {};
}

// Reads the members of one object into p (and *deleted when the record has
// that field); members are applied in order, so the last duplicate wins.
// end is the end of the document's bytes.
base::Error readObject(od::object& obj, const char* end, Projection& p, bool* deleted) {
  // Holds a decoded name while key points into it, so it must live outside the if block below;
  // keeping it outside the loop also lets its memory be reused.
  std::string scratch;
  for (auto member : obj) {
    od::field field;
    if (auto err = std::move(member).get(field)) return jsonError(err);
    std::string_view key;
    const char* raw = field.key().raw();  // before unescaped_key(), which consumes the key
    // simdjson refuses some names that are valid JSON, such as those with a lone surrogate escape.
    // ReadName then decodes the name from its raw bytes, so an odd name in an unknown member does
    // not fail the whole record.
    if (field.unescaped_key().get(key)) {
      if (!base::json::ReadName(raw, end, scratch)) {
        return jsonError(simdjson::STRING_ERROR);
      }
      key = scratch;
    }
    Field f = matchKey(key, deleted != nullptr);
    if (f == Field::none) continue;  // skipped unread
    od::value& v = field.value();
    od::json_type t;
    if (auto err = v.type().get(t)) return jsonError(err);
    // Null leaves the field as it is, even after an earlier duplicate: {"sku":"A","sku":null}
    // keeps "A".
    if (t == od::json_type::null) continue;
    base::Error err;
    switch (f) {
      case Field::id:
        err = readText(v, t, "id", p.ID);
        break;
      case Field::sku:
        err = readText(v, t, "sku", p.SKU);
        break;
      case Field::title:
        err = readText(v, t, "title", p.Title);
        break;
      case Field::price: {
        // readInt fills a plain int64_t, so the price passes through a local on its way into the
        // money type.
        int64_t cents = p.PriceIncVat.Int64();
        err = readInt(v, t, "price_inc_vat", cents);
        p.PriceIncVat = cents;
        break;
      }
      case Field::currency:
        err = readText(v, t, "currency", p.Currency);
        break;
      case Field::taxClass:
        err = readText(v, t, "tax_class", p.TaxClass);
        break;
      case Field::inventoryTracked:
        err = readBool(v, t, "inventory_tracked", p.InventoryTracked);
        break;
      case Field::dropShip:
        err = readBool(v, t, "drop_ship", p.DropShip);
        break;
      case Field::category:
        err = readText(v, t, "category", p.Category);
        break;
      case Field::brand:
        err = readText(v, t, "brand", p.Brand);
        break;
      case Field::image:
        err = readText(v, t, "image", p.Image);
        break;
      case Field::updatedAt:
        err = readInt(v, t, "updated_at", p.UpdatedAt);
        break;
      case Field::deleted:
        err = readBool(v, t, "deleted", *deleted);
        break;
      case Field::none:
        break;
    }
    // The first bad member ends the reading and leaves p partly filled; the callers then return
    // just the error.
    if (err) return err;
  }
  return {};
}

// One parser and one padded input buffer per thread. simdjson reads up to
// SIMDJSON_PADDING bytes past the end of its input, and a snapshot blob may
// end exactly at the end of its mapping, so the text is always copied here
// first.
struct ThreadParser {
  // Keeps its internal memory between documents, which is why it is held per thread instead of
  // being made for each call.
  od::parser parser;
  // Holds the text being read. A document started here points into it, so the next start on this
  // thread overwrites what that document would read.
  std::unique_ptr<char[]> buf;
  size_t cap = 0;

  // Checks the grammar of text, copies it and starts reading it; the root
  // value's kind goes to *root. end is set to the end of the copied bytes.
  base::Error start(std::string_view text, od::document& doc, od::json_type& root,
                    const char*& end) {
    // Comes before the copy, so a refused text touches neither the buffer nor the parser.
    if (base::Error err = base::json::Validate(text)) return err;
    // The buffer grows to at least twice its size and never shrinks, so a run of slightly longer
    // texts does not allocate each time. With cap at 4096, a text of 5000 bytes gets 8192. The old
    // contents are not carried over, since the copy below replaces them.
    if (text.size() + simdjson::SIMDJSON_PADDING > cap) {
      size_t want = std::max<size_t>(text.size() + simdjson::SIMDJSON_PADDING, 4096);
      want = std::max(want, cap * 2);
      buf = std::make_unique<char[]>(want);
      cap = want;
    }
    std::memcpy(buf.get(), text.data(), text.size());
    // Clears what a longer earlier text may have left behind the end, where simdjson is allowed to
    // read.
    std::memset(buf.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    end = buf.get() + text.size();
    if (auto err = parser.iterate(buf.get(), text.size(), cap).get(doc)) return jsonError(err);
    if (auto err = doc.type().get(root)) return jsonError(err);
    return {};
  }
};

ThreadParser& threadParser() {
  thread_local ThreadParser tp;
  return tp;
}

// ---------------------------------------------------------------------------
// Fast reading: the exact form appendMembers writes and nothing else. Every
// "no" sends the text to the general reader, which then decides.

class Scanner {
 public:
  // Keeps pointers into s, so the text must outlive the scanner.
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool atEnd() const { return p_ == end_; }

  // Steps over s if the text goes on with it. On a mismatch the cursor stays where it was, which
  // lets the caller test for an optional member and then try the next one. N counts the literal's
  // closing zero byte, hence N - 1.
  template <size_t N>
  bool lit(const char (&s)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, s, n) != 0) return false;
    p_ += n;
    return true;
  }

  // Reads a quoted string, replacing out. On false the cursor and out may have moved part of the
  // way, so the caller has to give up the whole scan, as DecodeProjectionFast does. Invalid UTF-8,
  // raw control characters and a missing closing quote all end in false.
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
      // skipPlain may stop short of the byte that needs a look, so a plain byte here is normal.
      if (c >= 0x20 && c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        size_t w =
            utf8Width(reinterpret_cast<const unsigned char*>(p_), static_cast<size_t>(end_ - p_));
        if (w == 0) return false;
        p_ += w;
        continue;
      }
      if (c != '\\') return false;  // a raw control character
      out.append(run, static_cast<size_t>(p_ - run));
      if (!escape(out)) return false;
      // escape has moved the cursor past the sequence, so the next run starts with the byte after
      // it.
      run = p_;
    }
    return false;
  }

  // -?(0|[1-9][0-9]*) within int64; what follows is checked by the next lit.
  bool integer(int64_t& out) {
    // Works on a copy, so the cursor moves only on success.
    const char* q = p_;
    bool neg = q != end_ && *q == '-';
    if (neg) ++q;
    if (q == end_ || *q < '0' || *q > '9') return false;
    // A leading zero ends the number. For 07 the 7 stays unread, and the literal expected next
    // then fails on it; -0 gives 0.
    if (*q == '0') {
      ++q;
      out = 0;
      p_ = q;
      return true;
    }
    uint64_t v = 0;
    const char* start = q;
    while (q != end_ && *q >= '0' && *q <= '9') {
      // Nineteen digits are at most 9999999999999999999, which is below 2^64, so v can't wrap
      // before the range check.
      if (q - start >= 19) return false;  // twenty digits never fit
      v = v * 10 + static_cast<uint64_t>(*q - '0');
      ++q;
    }
    // The negative side reaches one further: 9223372036854775808 is allowed after a minus sign and
    // refused without one.
    constexpr uint64_t limit = uint64_t{1} << 63;
    if (v > (neg ? limit : limit - 1)) return false;
    // Negated while still unsigned, because -9223372036854775808 has no positive int64 counterpart
    // to negate.
    out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    p_ = q;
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
        // The lowest set bit is the first special byte of the sixteen.
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    // Tests eight bytes at once by setting the high bit of each byte that is special. The XOR
    // turns a matching byte into 0, and (x - 1) & ~x has its high bit set for 0; subtracting 0x20
    // does the same for controls, and w itself shows bytes from 0x80 up. A borrow can flag a
    // neighbour of a real match as well, which does no harm, since any flag just hands the block
    // to the bytewise loop in text.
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

  // Takes both letter cases, though appendUnicodeEscape writes lower case; -1 marks any other
  // character.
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
        // The backslash, the u and four digits.
        if (end_ - p_ < 6) return false;
        unsigned cp = 0;
        for (int i = 2; i < 6; i++) {
          int h = hexValue(p_[i]);
          if (h < 0) return false;
          cp = cp << 4 | static_cast<unsigned>(h);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        char u[3];
        // Encodes the code point as UTF-8 in one, two or three bytes; four digits can't need more.
        // 0x2028 gives E2, 80 and A8, the same bytes that appendString looks for when it writes
        // the escape.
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

  // The next unread byte; it never passes end_, as each step checks the remaining length first.
  const char* p_;
  const char* end_;
};

}  // namespace

// ---------------------------------------------------------------------------

void AppendJSON(std::string& out, const Projection& p) {
  // Appends to what out already holds, so a caller can build a larger text around the record.
  appendMembers(out, p);
  out.push_back('}');
}

void AppendJSON(std::string& out, const ProjectionUpdate& u) {
  appendMembers(out, u);
  // Written only when true; for other updates the member is left out.
  if (u.Deleted) out.append(R"(,"deleted":true)");
  out.push_back('}');
}

base::Result<std::string> Projection::Encode() const {
  std::string out;
  AppendJSON(out, *this);
  return out;
}

base::Result<std::string> ProjectionUpdate::Encode() const {
  std::string out;
  AppendJSON(out, *this);
  return out;
}

namespace internal {

bool DecodeProjectionFast(std::string_view json, Projection& p) {
  // The text may omit members, and values from an earlier use of p must not show through.
  p = Projection();
  Scanner s(json);
  int64_t price = 0;
  // The && chain stops at the first mismatch. An optional member has the form !lit || text: if its
  // name is absent the cursor has not moved and the chain goes on, but once the name is there a
  // string must follow. Even a trailing line feed fails atEnd and leads to the general reader.
  // After a false result p is partly filled and must not be used.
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

base::Result<Projection> DecodeProjectionGeneral(std::string_view json) {
  od::document doc;
  od::json_type root;
  const char* end = nullptr;
  if (base::Error err = threadParser().start(json, doc, root, end)) return base::Fail(err);
  od::object obj;
  // A root of null is refused too, unlike in DecodeUpdates.
  if (root != od::json_type::object || doc.get_object().get(obj)) {
    return base::Fail(
        base::Errorf("json: cannot read {} into a projection (want object)", kindName(root)));
  }
  Projection p;
  // No deleted target: a projection has no such field.
  if (auto err = readObject(obj, end, p, nullptr)) return base::Fail(base::Error::Wrap("json", err));
  return p;
}

}  // namespace internal

base::Result<Projection> DecodeProjection(std::string_view json) {
  Projection p;
  // On false this p is dropped, and the general reader fills a new one from the start of the text.
  if (internal::DecodeProjectionFast(json, p)) return p;
  return internal::DecodeProjectionGeneral(json);
}

base::Result<std::vector<ProjectionUpdate>> DecodeUpdates(std::string_view raw) {
  od::document doc;
  od::json_type root;
  const char* end = nullptr;
  if (base::Error err = threadParser().start(raw, doc, root, end)) return base::Fail(err);
  std::vector<ProjectionUpdate> out;
  // A null batch is an empty one, not an error.
  if (root == od::json_type::null) return out;
  od::array arr;
  if (root != od::json_type::array || doc.get_array().get(arr)) {
    return base::Fail(base::Errorf("json: cannot read {} into an update batch (want array or null)",
                                   kindName(root)));
  }
  size_t i = 0;
  for (auto elem : arr) {
    od::value e;
    if (auto err = std::move(elem).get(e)) return base::Fail(jsonError(err));
    od::json_type t;
    if (auto err = e.type().get(t)) return base::Fail(jsonError(err));
    // Appended before it is read, so a null element still takes its place as an update with
    // default values. The reference holds only until the next element is appended.
    ProjectionUpdate& u = out.emplace_back();
    if (t != od::json_type::null) {
      od::object obj;
      if (t != od::json_type::object || e.get_object().get(obj)) {
        return base::Fail(
            base::Errorf("json: update {}: cannot read {} into an update (want object or null)", i,
                         kindName(t)));
      }
      // One bad element fails the whole batch, and the updates already read are dropped. The index
      // counts from 0, so the third element is reported as "json: update 2".
      if (auto err = readObject(obj, end, u, &u.Deleted))
        return base::Fail(base::Wrapf(err, "json: update {}", i));
    }
    i++;
  }
  return out;
}

}  // namespace catalog
