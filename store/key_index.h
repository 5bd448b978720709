// KeyIndex: a hash table over one snapshot's index records, built in memory
// while a reader validates the file. A lookup reads one line of the table and
// then only the record it names, where a search over the sorted records
// waits for memory at every step. The file format is not involved: the table
// is the reader's own and goes with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "store/format.h"

namespace store {

namespace internal {

// Releases a KeyIndex's table.
struct UnmapSlots {
  size_t bytes = 0;
  void operator()(uint32_t* p) const;
};

}  // namespace internal

// Immutable once built: any number of threads may call Find at once.
class KeyIndex {
 public:
  // Most records an index takes: a slot holds a record number + 1 in at
  // most 24 bits and at least 8 bits of the key's hash. (Sixteen million
  // records make a file of some 4 GiB.)
  static constexpr uint64_t maxRecords = (uint64_t{1} << 24) - 1;

  KeyIndex() = default;  // indexes nothing; Find must not be called

  bool Built() const { return slots != nullptr; }
  // The first record in file order whose SKU field equals want's padded
  // key, or nullptr. Reads no record whose hash tag differs from want's.
  const char* Find(const LookupKey& want) const;
  // The same in two steps, for a caller that looks one key up in more than
  // one index: Hash(want), then FindHashed with it. Indexes that HashLike
  // each other give one key the same hash, so it is worked out once.
  uint64_t Hash(const LookupKey& want) const {
    return hash(want.Word(0), want.Word(1), want.Word(2), want.Word(3));
  }
  const char* FindHashed(const LookupKey& want, uint64_t h) const;
  // Starts loading the slot the probe for hash h reads first.
  void Prefetch(uint64_t h) const { __builtin_prefetch(&slots[home(h)]); }
  bool HashLike(const KeyIndex& other) const {
    return hashMask == other.hashMask && seed[0] == other.seed[0] && seed[1] == other.seed[1] &&
           seed[2] == other.seed[2] && seed[3] == other.seed[3];
  }

 private:
  friend class KeyIndexBuilder;

  // Of the four words of a padded key (LookupKey::Word, RecordWord).
  uint64_t hash(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) const;
  // Where the probe for hash h starts: its high bits scaled to capacity.
  uint64_t home(uint64_t h) const {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(h) * capacity) >> 64);
  }
  // The slot bits above the record number: the low bits of h.
  uint32_t tag(uint64_t h) const { return static_cast<uint32_t>(h << idxBits); }

  // A slot is 0 when empty, else the record number + 1 in the low idxBits
  // and a tag of the key's hash above it.
  std::unique_ptr<uint32_t[], internal::UnmapSlots> slots;
  uint64_t capacity = 0;  // more than the record count: a probe always ends
  uint64_t hashMask = ~uint64_t{0};
  uint64_t seed[4] = {};
  unsigned idxBits = 0;
  const char* records = nullptr;
};

// A small filter of a few keys' hashes, as a KeyIndex hashes them (those of
// a delta over a base): MayContain is false for most other hashes, true for
// every added one. Blocked: both bits of a hash lie in one word, so a test
// is one load. Immutable once filled: any number of threads may test it.
class HashFilter {
 public:
  HashFilter() = default;
  // Room for n hashes at 16 bits each (one word at least).
  explicit HashFilter(uint64_t n);
  void Add(uint64_t h) { words[wordOf(h)] |= bitsOf(h); }
  bool MayContain(uint64_t h) const {
    const uint64_t b = bitsOf(h);
    return (words[wordOf(h)] & b) == b;
  }

 private:
  // A probe's home slot takes the hash's high bits and its tag the low
  // ones: the filter reads the bits in between.
  uint64_t wordOf(uint64_t h) const { return (h >> 24) & mask; }
  static uint64_t bitsOf(uint64_t h) {
    return (uint64_t{1} << ((h >> 12) & 63)) | (uint64_t{1} << ((h >> 18) & 63));
  }
  std::vector<uint64_t> words{0};
  uint64_t mask = 0;
};

// Fills a KeyIndex from the records in file order, one Add per record, in
// the same pass that validates them; keeps a few slot writes in flight so
// that their cache misses overlap.
class KeyIndexBuilder {
 public:
  // count (1 to maxRecords) records of recordSize bytes at records.
  // Production passes hashMask all ones; tests narrow it to make keys
  // collide. Fails only when no memory can be mapped.
  static base::Result<KeyIndexBuilder> Start(const char* records, uint64_t count,
                                             uint64_t hashMask);
  // The next record in file order (count of them in all).
  void Add(const char* record);
  KeyIndex Finish();

 private:
  struct Pending {
    uint64_t home;
    uint32_t slot;
  };
  static constexpr unsigned inFlight = 16;

  void insert(const Pending& p);

  KeyIndex index;
  uint64_t added = 0;
  Pending pending[inFlight] = {};
};

// --- inline definitions --------------------------------------------------------

namespace internal {

// The 128-bit product of a and b folded to 64 bits: one multiply that lets
// every input bit reach most output bits.
inline uint64_t foldMul(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace internal

inline uint64_t KeyIndex::hash(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) const {
  // Seeded per process, so a file cannot be made to collide on purpose.
  // Two multiplies: opening hashes every key.
  const uint64_t a = internal::foldMul(w0 ^ seed[0], w1 ^ seed[1]);
  const uint64_t b = internal::foldMul(w2 ^ seed[2], w3 ^ seed[3]);
  return (a + b) & hashMask;
}

inline void KeyIndexBuilder::Add(const char* record) {
  KeyIndex& x = index;
  const uint64_t h = x.hash(RecordWord(record, 0), RecordWord(record, 1), RecordWord(record, 2),
                            RecordWord(record, 3));
  const uint64_t home = x.home(h);
  __builtin_prefetch(&x.slots[home], 1);
  Pending& p = pending[added % inFlight];
  if (added >= inFlight) {
    // Most records find their first slot free (the table is at most half
    // full); the call only for the others.
    uint32_t& first = x.slots[p.home];
    if (first == 0) {
      first = p.slot;
    } else {
      insert(p);
    }
  }
  ++added;
  p = Pending{home, x.tag(h) | static_cast<uint32_t>(added)};
}

inline const char* KeyIndex::Find(const LookupKey& want) const {
  return FindHashed(want, Hash(want));
}

inline const char* KeyIndex::FindHashed(const LookupKey& want, uint64_t h) const {
  const uint32_t idxMask = (uint32_t{1} << idxBits) - 1;
  const uint32_t t = tag(h);
  uint64_t at = home(h);
  for (;;) {
    const uint32_t s = slots[at];
    if (s == 0) return nullptr;
    if ((s & ~idxMask) == t) {
      const char* rec = records + uint64_t{(s & idxMask) - 1} * recordSize;
      __builtin_prefetch(rec + recordSize - 1);  // the blob's offset, on the next line maybe
      if (want.CompareField(rec) == 0) return rec;
    }
    if (++at == capacity) at = 0;
  }
}

}  // namespace store
