// The snapshot file: one tenant's whole catalog, every projection as its JSON
// text, plus an index of fixed-size records sorted by SKU so that a lookup
// reads the mapped file without parsing it and decodes only the blob it
// returns (the reader finds records through a hash table it builds at open,
// or by binary search).
//
// Layout (all integers unsigned, little-endian, no padding anywhere):
//
//   header, 72 bytes
//     0  8  magic        "OPCSJV02"
//     8  4  version      2
//    12  4  reserved     0, not checked
//    16  8  count        number of index records
//    24  8  blobStart    always 72
//    32  8  recordStart  72 + total blob bytes
//    40 32  tenant       name bytes, zero-padded (32 bytes: no terminator)
//   blobs, from 72: the projections' JSON texts in append order
//   records, from recordStart: count records of 44 bytes, sorted by SKU
//     0 32  SKU          SKU bytes, zero-padded (32 bytes: no terminator)
//    32  8  BlobOffset   absolute file offset of the blob
//    40  4  BlobLength   blob length in bytes
//
// A record's key is its SKU field with trailing zero bytes removed; keys are
// ordered as plain unsigned byte strings. Readers ignore bytes after the
// record section. A published file is never rewritten in place: the writer
// renames a complete, flushed file over the name, so a reader that mapped the
// previous file keeps seeing it.
//
// The delta beside a base. A tenant may be served as a pair: the base,
// a snapshot as above, and <tenant>.delta.bin beside it, an append-only log
// of what changed since. A lookup answers from the delta first, then from
// the base. Without a delta file a base is served alone, as it always was.
//
//   base trailer, 16 bytes right after the base's record section (readers
//   of the plain format ignore it); written only once a tenant has had a
//   delta, so a base that never had one is byte for byte as above
//     0  8  magic        "OPCSDT01"
//     8  8  deltaSeq     the last delta frame the base already holds
//
//   delta file: frames back to back from offset 0, each
//     frame header, 32 bytes
//       0  8  magic      "OPCSDF01"
//       8  8  seq        the frame's number: the first frame that applies
//                        to a base is its deltaSeq + 1, each next one + 1
//      16  8  imageBytes bytes of the image that follows
//      24  4  crc        CRC-32 (zlib's) of header bytes 8 to 23, then the
//                        image
//      28  4  reserved   0
//     image, imageBytes: a snapshot as above (header with the tenant's
//       name, blobs, records sorted by SKU, blob offsets counted from the
//       image's first byte) of the SKUs one publish changed, each SKU once.
//       A record with a blob is the SKU's projection from then on; a record
//       with an empty blob (BlobLength 0) is the SKU's deletion, which no
//       projection can be (its JSON text is never empty).
//
// A frame is appended and synced in one piece; one that ends short of its
// imageBytes, or the last one failing its CRC, is an append a crash cut off:
// readers stop before it and the writer cuts it away before appending
// again. Frames up to the base's deltaSeq are already in the base (a
// compaction publishes the new base first, then a delta of the later frames
// only): readers skip them. A first applying frame numbered above
// deltaSeq + 1 means the base and the delta were read across a compaction:
// read both again.
//
// This header is the only code that knows those offsets: the writers, the
// reader, the fuzz target and the tests encode and decode through it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/error.h"

namespace store {

inline constexpr uint64_t snapshotMagic = 0x3230564A5343504FULL;  // "OPCSJV02" read little-endian
inline constexpr uint32_t snapshotVersion = 2;
inline constexpr size_t headerSize = 72;
inline constexpr size_t recordSize = 44;
inline constexpr size_t maxSKULen = 32;
inline constexpr size_t maxTenantLen = 32;

// The size of a snapshot file of count records whose JSON texts total
// blobBytes.
inline constexpr uint64_t SnapshotFileSize(uint64_t count, uint64_t blobBytes) {
  return headerSize + blobBytes + count * recordSize;
}

inline constexpr base::Sentinel ErrSKUTooLong{"catalog: SKU longer than 32 bytes"};
// A key field is zero-padded: an SKU with a zero byte in it would read as
// another SKU (or as a second record of one), so none is ever stored.
inline constexpr base::Sentinel ErrSKUZeroByte{"catalog: SKU holds a zero byte"};
inline constexpr base::Sentinel ErrTenantTooLong{"catalog: tenant name longer than 32 bytes"};
inline constexpr base::Sentinel ErrSnapshotTruncated{"catalog: snapshot truncated"};
inline constexpr base::Sentinel ErrSnapshotMagic{"catalog: not a snapshot file (bad magic)"};
inline constexpr base::Sentinel ErrSnapshotVersion{"catalog: unsupported snapshot version"};
inline constexpr base::Sentinel ErrSnapshotOverflow{
    "catalog: snapshot record-section size overflows uint64"};
inline constexpr base::Sentinel ErrSnapshotBadBlob{"catalog: snapshot record points past file"};

inline constexpr uint64_t baseTrailerMagic = 0x313054445343504FULL;  // "OPCSDT01"
inline constexpr size_t baseTrailerSize = 16;
inline constexpr uint64_t deltaFrameMagic = 0x313046445343504FULL;  // "OPCSDF01"
inline constexpr size_t frameHeaderSize = 32;

inline constexpr base::Sentinel ErrDeltaMagic{"catalog: not a delta file (bad magic)"};
inline constexpr base::Sentinel ErrDeltaCorrupt{"catalog: delta frame fails its checksum"};
inline constexpr base::Sentinel ErrDeltaTenant{"catalog: delta of another tenant"};
inline constexpr base::Sentinel ErrDeltaSequence{"catalog: delta frames out of sequence"};
inline constexpr base::Sentinel ErrDeltaGap{
    "catalog: delta does not follow its base (read across a compaction)"};

// Why a snapshot cannot hold sku as a key (ErrSKUTooLong, ErrSKUZeroByte),
// or success. An empty SKU can be stored (no lookup finds it).
inline base::Error CheckSKU(std::string_view sku) {
  if (sku.size() > maxSKULen) return ErrSKUTooLong;
  if (sku.find('\0') != std::string_view::npos) return ErrSKUZeroByte;
  return {};
}

// The header's fields. Encoding writes Tenant zero-padded; decoding views
// the name in the input with its trailing zero bytes removed.
struct Header {
  uint64_t magic = snapshotMagic;
  uint32_t version = snapshotVersion;
  uint32_t reserved = 0;
  uint64_t count = 0;
  uint64_t blobStart = headerSize;
  uint64_t recordStart = headerSize;
  std::string_view Tenant;  // at most maxTenantLen bytes when encoded
};

// Writes h over out[0, headerSize). The callers refuse a longer tenant name
// first (ErrTenantTooLong); one that slips through is cut to the field.
void EncodeHeader(const Header& h, char* out);
// Reads the header in in[0, headerSize) as it stands; checks nothing.
Header DecodeHeader(const char* in);

// The base trailer: written as 16 bytes at out; read from a validated
// base's bytes, whose record section ends at recordEnd: the deltaSeq it
// names, or 0 when no trailer follows the records.
void EncodeBaseTrailer(uint64_t deltaSeq, char* out);
uint64_t DecodeBaseTrailer(std::string_view file, uint64_t recordEnd);

// A delta frame's header. FrameCRC is the crc a header with these seq and
// imageBytes carries for image.
struct FrameHeader {
  uint64_t magic = deltaFrameMagic;
  uint64_t seq = 0;
  uint64_t imageBytes = 0;
  uint32_t crc = 0;
  uint32_t reserved = 0;
};
void EncodeFrameHeader(const FrameHeader& h, char* out);
FrameHeader DecodeFrameHeader(const char* in);
uint32_t FrameCRC(uint64_t seq, std::string_view image);

// One index record in memory (the format's snapshotRecord). Encoding takes
// SKU as a key of at most maxSKULen bytes and zero-pads it; decoding views
// the whole maxSKULen-byte field as stored, padding included.
struct snapshotRecord {
  std::string_view SKU;
  uint64_t BlobOffset = 0;
  uint32_t BlobLength = 0;
};

// Whether a delta image's record is a deletion (see above).
inline bool IsDeletion(const snapshotRecord& r) { return r.BlobLength == 0; }

inline void EncodeRecord(const snapshotRecord& r, char* out);
inline snapshotRecord DecodeRecord(const char* in);

// The SKU ordering: padded is a stored SKU field, stripped of trailing zero
// bytes; other is compared whole. Returns -1, 0 or +1.
int compareSKU(std::string_view padded, std::string_view other);

// The comparison of the lookup: compareSKU of a record's 32-byte SKU field
// and the wanted SKU (at most 32 bytes). Inline: the reader's lookup ends
// with it.
inline int compareRecordLookup(const char* padded, std::string_view want);

// Ascending key order of two encoded records, -1, 0 or +1 as their keys
// compare: both fields are zero-padded to one width, so comparing them whole
// orders them exactly as their keys (a key never ends in a zero byte), and
// equal keys compare equal, which a sort needs.
inline int CompareRecords(const char* a, const char* b);

// The key of an encoded record: its SKU field without the zero padding.
inline std::string_view RecordKey(const char* record);

// The first 8 bytes of an encoded record's SKU field as a big-endian
// number. Such prefixes are ordered like the records they start, which
// makes them a compact first key for a search.
inline uint64_t RecordPrefix(const char* record);
// Word k (0 to 3) of an encoded record's SKU field read the same way: the
// prefix is word 0.
inline uint64_t RecordWord(const char* record, int k);

// A wanted key zero-padded to the field width, as four big-endian words:
// comparing the words in order is comparing the padded bytes, and for keys
// that do not end in a zero byte that is exactly the key order (see
// CompareRecords). The search of the reader's lookup runs on it.
class LookupKey {
 public:
  // key at most maxSKULen bytes.
  explicit LookupKey(std::string_view key);

  // What RecordPrefix gives for a record of this key.
  uint64_t Prefix() const { return w[0]; }
  // Word k (0 to 3) of the padded key; RecordWord gives the same of a
  // record with this key.
  uint64_t Word(int k) const { return w[k]; }
  // Whether the encoded record orders before this key. The first word
  // decides for nearly every probe, which keeps a search free of hard
  // branches.
  bool RecordBefore(const char* record) const;
  // -1, 0 or +1 as the SKU field at field compares with the padded key.
  int CompareField(const char* field) const;

 private:
  uint64_t w[4];
};

// --- inline definitions --------------------------------------------------------

namespace internal {

// The file is little-endian and the hosts we run on are too, so fields are
// copied as they are; a big-endian port would swap bytes here.
static_assert(std::endian::native == std::endian::little);

template <class T>
T LoadLE(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void StoreLE(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

inline uint64_t LoadBE64(const char* p) { return __builtin_bswap64(LoadLE<uint64_t>(p)); }

// Bytes [at, n) of p, 1 to 7 of them, as the low bytes of a little-endian
// word with zeros above; reads no byte outside p[0, n).
inline uint64_t LoadTailLE(const char* p, size_t at, size_t n) {
  const size_t r = n - at;
  // The last 8 bytes of p, shifted down to the wanted ones.
  if (n >= 8) return LoadLE<uint64_t>(p + n - 8) >> (8 * (8 - r));
  // Here at is 0 and r is n: two overlapping loads cover the bytes.
  if (r >= 4) {
    const uint64_t lo = LoadLE<uint32_t>(p);
    const uint64_t hi = LoadLE<uint32_t>(p + r - 4);
    return lo | hi << (8 * (r - 4));
  }
  const auto byte = [p](size_t i) { return uint64_t{static_cast<uint8_t>(p[i])} << (8 * i); };
  return byte(0) | byte(r / 2) | byte(r - 1);
}

}  // namespace internal

inline void EncodeRecord(const snapshotRecord& r, char* out) {
  const size_t n = r.SKU.size() < maxSKULen ? r.SKU.size() : maxSKULen;
  std::memset(out, 0, maxSKULen);
  if (n > 0) std::memcpy(out, r.SKU.data(), n);
  internal::StoreLE<uint64_t>(out + 32, r.BlobOffset);
  internal::StoreLE<uint32_t>(out + 40, r.BlobLength);
}

inline snapshotRecord DecodeRecord(const char* in) {
  return snapshotRecord{std::string_view(in, maxSKULen), internal::LoadLE<uint64_t>(in + 32),
                        internal::LoadLE<uint32_t>(in + 40)};
}

inline int CompareRecords(const char* a, const char* b) {
  const int r = std::memcmp(a, b, maxSKULen);
  return (r > 0) - (r < 0);
}

inline uint64_t RecordPrefix(const char* record) { return internal::LoadBE64(record); }

inline uint64_t RecordWord(const char* record, int k) { return internal::LoadBE64(record + 8 * k); }

inline std::string_view RecordKey(const char* record) {
  // A word at a time from the end (a walk over a catalog spends much of its
  // time here otherwise): big-endian, so trailing zero bytes are low bits.
  for (int k = 3; k >= 0; --k) {
    const uint64_t w = RecordWord(record, k);
    if (w != 0) {
      return std::string_view(record, static_cast<size_t>(8 * k + 8 - __builtin_ctzll(w) / 8));
    }
  }
  return std::string_view(record, 0);
}

inline LookupKey::LookupKey(std::string_view key) {
  // Built from loads of the key alone, with no copy into a padded buffer:
  // cheap enough to build again for compareRecordLookup, and plain loads
  // that the compiler can share between the two.
  const char* p = key.data();
  const size_t n = key.size() < maxSKULen ? key.size() : maxSKULen;
  for (size_t k = 0; k < 4; ++k) {
    const size_t at = 8 * k;
    uint64_t le = 0;
    if (n >= at + 8) {
      le = internal::LoadLE<uint64_t>(p + at);
    } else if (n > at) {
      le = internal::LoadTailLE(p, at, n);
    }
    w[k] = __builtin_bswap64(le);
  }
}

inline bool LookupKey::RecordBefore(const char* record) const {
  const uint64_t f0 = internal::LoadBE64(record);
  if (__builtin_expect(f0 != w[0], 1)) return f0 < w[0];
  for (int k = 1; k < 4; ++k) {
    const uint64_t f = internal::LoadBE64(record + 8 * k);
    if (f != w[k]) return f < w[k];
  }
  return false;
}

inline int LookupKey::CompareField(const char* field) const {
  for (int k = 0; k < 4; ++k) {
    const uint64_t f = internal::LoadBE64(field + 8 * k);
    if (f != w[k]) return f < w[k] ? -1 : 1;
  }
  return 0;
}

inline int compareRecordLookup(const char* padded, std::string_view want) {
  // Same result as compareSKU(field, want) for want of at most 32 bytes,
  // without first scanning the field for its end: past the key the field
  // holds zeros, and so does want padded to the same width, so the padded
  // bytes compare like the keys. Only when they are equal does want's own
  // ending count: trailing zero bytes make it the longer key.
  if (const int c = LookupKey(want).CompareField(padded)) return c;
  return (!want.empty() && want.back() == '\0') ? -1 : 0;
}

}  // namespace store
