// The file format's codec against the layout written out field by field,
// and the SKU ordering.
#include "store/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "store/testutil.h"

namespace store {
namespace {

using testutil::PaddedSKU;

// v as width little-endian bytes, independent of the host's byte order.
std::string le(uint64_t v, int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Every field at its place: distinct values in each field catch two fields
// swapped or a width off by one, and a buffer full of junk beforehand
// catches a byte the encoder leaves unwritten.
TEST(SnapshotCodec, HeaderLayout) {
  struct Case {
    const char* name;
    Header h;
    std::string bytes;
  };
  const Case cases[] = {
      {"as the writer fills it",
       {.count = 3, .recordStart = 572, .Tenant = "acme"},
       std::string("OPCSJV02") + le(2, 4) + le(0, 4) + le(3, 8) + le(72, 8) + le(572, 8) + "acme" +
           std::string(28, '\0')},
      {"every field its own value",
       {.magic = 0x0807060504030201,
        .version = 0x0c0b0a09,
        .reserved = 0x100f0e0d,
        .count = 0x1817161514131211,
        .blobStart = 0x201f1e1d1c1b1a19,
        .recordStart = 0x2827262524232221,
        .Tenant = std::string_view("0123456789abcdef0123456789ABCDEF")},
       le(0x0807060504030201, 8) + le(0x0c0b0a09, 4) + le(0x100f0e0d, 4) +
           le(0x1817161514131211, 8) + le(0x201f1e1d1c1b1a19, 8) + le(0x2827262524232221, 8) +
           "0123456789abcdef0123456789ABCDEF"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.bytes.size(), headerSize) << c.name;
    std::string got(headerSize, 'x');
    EncodeHeader(c.h, got.data());
    EXPECT_EQ(got, c.bytes) << c.name;

    const Header d = DecodeHeader(c.bytes.data());
    EXPECT_EQ(d.magic, c.h.magic) << c.name;
    EXPECT_EQ(d.version, c.h.version) << c.name;
    EXPECT_EQ(d.reserved, c.h.reserved) << c.name;
    EXPECT_EQ(d.count, c.h.count) << c.name;
    EXPECT_EQ(d.blobStart, c.h.blobStart) << c.name;
    EXPECT_EQ(d.recordStart, c.h.recordStart) << c.name;
    EXPECT_EQ(d.Tenant, c.h.Tenant) << c.name;
  }
}

// The tenant field is zero-padded, so trailing zero bytes of a name do not
// survive the trip; zeros inside it do.
TEST(SnapshotCodec, TenantField) {
  struct Case {
    std::string tenant, decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"acme", "acme"},
      {std::string(32, 'T'), std::string(32, 'T')},  // fills the field, no terminator
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {std::string("ab\0", 3), "ab"},
  };
  for (const Case& c : cases) {
    char h[headerSize];
    EncodeHeader({.Tenant = c.tenant}, h);
    EXPECT_EQ(DecodeHeader(h).Tenant, c.decoded) << base::Quote(c.tenant);
  }
}

TEST(SnapshotCodec, RecordLayout) {
  struct Case {
    std::string sku;
    uint64_t offset;
    uint32_t length;
    std::string bytes;
  };
  const Case cases[] = {
      {"SKU-1", 0x0807060504030201, 0x0c0b0a09,
       "SKU-1" + std::string(27, '\0') + le(0x0807060504030201, 8) + le(0x0c0b0a09, 4)},
      {"", 72, 0, std::string(32, '\0') + le(72, 8) + le(0, 4)},
      {std::string(32, 'k'), 1, 2, std::string(32, 'k') + le(1, 8) + le(2, 4)},  // no terminator
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.bytes.size(), recordSize) << c.sku;
    std::string got(recordSize, 'x');
    EncodeRecord({c.sku, c.offset, c.length}, got.data());
    EXPECT_EQ(got, c.bytes) << c.sku;

    const snapshotRecord d = DecodeRecord(c.bytes.data());
    EXPECT_EQ(d.SKU, PaddedSKU(c.sku)) << c.sku;  // the whole field, padding included
    EXPECT_EQ(d.BlobOffset, c.offset) << c.sku;
    EXPECT_EQ(d.BlobLength, c.length) << c.sku;
  }
}

// --- ordering -------------------------------------------------------------------

TEST(CompareSKU, OrdersStrippedKeysAsByteStrings) {
  struct Case {
    std::string padded, other;
    int want;
  };
  const Case cases[] = {
      {PaddedSKU("a"), "a", 0},
      {PaddedSKU("a"), "b", -1},
      {PaddedSKU("b"), "a", 1},
      {PaddedSKU("a"), "ab", -1},  // a proper prefix first
      {PaddedSKU("ab"), "a", 1},
      {PaddedSKU(""), "a", -1},
      {PaddedSKU(""), "", 0},
      {PaddedSKU("\xff"), "\x01", 1},                            // unsigned bytes
      {PaddedSKU("a"), std::string("a\0", 2), -1},               // only the stored side is stripped
      {std::string("a\0b", 3) + std::string(29, '\0'), "a", 1},  // inner zeros count
      {std::string(32, 'x'), std::string(32, 'x'), 0},
      {"abc", "abc", 0},  // any width for the stored side
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareSKU(c.padded, c.other), c.want) << base::Quote(c.other);
    if (c.padded.size() == maxSKULen && c.other.size() <= maxSKULen) {
      EXPECT_EQ(compareRecordLookup(c.padded.data(), c.other), c.want) << base::Quote(c.other);
    }
  }
}

// compareRecordLookup reads the wanted key with loads whose shape changes
// with its length: against compareSKU for every length up to 32, with keys
// that share a prefix of any length with the stored one, zero bytes
// anywhere, and high bytes.
TEST(CompareSKU, TheLookupComparisonAgreesAtEveryLength) {
  std::mt19937 rng(3);
  const char alphabet[] = {'\0', '\x01', 'a', '\x80', '\xff'};
  auto randomBytes = [&](size_t n) {
    std::string k(n, '\0');
    for (char& c : k) c = alphabet[rng() % sizeof alphabet];
    return k;
  };
  for (size_t n = 0; n <= maxSKULen; ++n) {
    for (int i = 0; i < 300; ++i) {
      const std::string stored = randomBytes(rng() % (maxSKULen + 1));
      std::string want = stored.substr(0, std::min(n, stored.size()));
      want += randomBytes(n - want.size());
      if (i % 3 == 0 && n > 0) want[rng() % n] = alphabet[rng() % sizeof alphabet];
      const std::string field = PaddedSKU(stored);
      EXPECT_EQ(compareRecordLookup(field.data(), want), compareSKU(field, want))
          << base::Quote(stored) << " " << base::Quote(want);
    }
  }
}

}  // namespace
}  // namespace store
