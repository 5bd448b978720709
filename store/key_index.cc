#include "store/key_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <exception>
#include <random>

#include "store/huge_pages.h"

namespace store {
namespace {

// Drawn once per process. Should the system have no random source, the
// clock and the address layout still keep the seeds from being known
// before the process runs.
const uint64_t* processSeeds() {
  static const auto seeds = [] {
    std::array<uint64_t, 4> s{};
    try {
      std::random_device rd;
      for (uint64_t& v : s) v = (uint64_t{rd()} << 32) ^ rd();
    } catch (const std::exception&) {
      uint64_t x =
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          reinterpret_cast<uintptr_t>(&s);
      for (uint64_t& v : s)
        v = x = internal::foldMul(x + 0x9E3779B97F4A7C15ULL, 0xBF58476D1CE4E5B9ULL);
    }
    return s;
  }();
  return seeds.data();
}

}  // namespace

HashFilter::HashFilter(uint64_t n) {
  const uint64_t want = std::bit_ceil(std::max<uint64_t>(n / 4, 1));  // 64 bits per 4 hashes
  words.assign(want, 0);
  mask = want - 1;
}

void internal::UnmapSlots::operator()(uint32_t* p) const { ::munmap(p, bytes); }

base::Result<KeyIndexBuilder> KeyIndexBuilder::Start(const char* records, uint64_t count,
                                                     uint64_t hashMask) {
  KeyIndexBuilder b;
  KeyIndex& x = b.index;
  // Half full at most: 8 bytes a record, and a probe, hit or miss, mostly
  // ends in the line where it starts.
  x.capacity = 2 * count + 1;
  const size_t bytes = x.capacity * sizeof(uint32_t);
  void* addr = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (addr == MAP_FAILED) return base::Fail(base::Error::Sys("mmap", errno));
  // Advice only. Huge pages spare a lookup its TLB miss on the table, and
  // filling it most of its page faults; the fresh (zero) table is faulted
  // in with one call where the kernel allows.
  if (bytes >= hugePageSize) (void)::madvise(addr, bytes, MADV_HUGEPAGE);
  (void)::madvise(addr, bytes, MADV_POPULATE_WRITE);
  x.slots = std::unique_ptr<uint32_t[], internal::UnmapSlots>(static_cast<uint32_t*>(addr),
                                                              internal::UnmapSlots{bytes});
  x.hashMask = hashMask;
  const uint64_t* seeds = processSeeds();
  for (int k = 0; k < 4; ++k) x.seed[k] = seeds[k];
  x.idxBits = static_cast<unsigned>(std::bit_width(count));
  x.records = records;
  return b;
}

void KeyIndexBuilder::insert(const Pending& p) {
  KeyIndex& x = index;
  const uint32_t idxMask = (uint32_t{1} << x.idxBits) - 1;
  const char* rec = x.records + uint64_t{(p.slot & idxMask) - 1} * recordSize;
  uint64_t at = p.home;
  for (;;) {
    const uint32_t s = x.slots[at];
    if (s == 0) break;
    // Records arrive in file order: of equal keys the first one stays.
    if ((s & ~idxMask) == (p.slot & ~idxMask) &&
        CompareRecords(x.records + uint64_t{(s & idxMask) - 1} * recordSize, rec) == 0) {
      return;
    }
    if (++at == x.capacity) at = 0;
  }
  x.slots[at] = p.slot;
}

KeyIndex KeyIndexBuilder::Finish() {
  // The last few records, oldest first.
  const uint64_t from = added >= inFlight ? added - inFlight : 0;
  for (uint64_t i = from; i < added; ++i) insert(pending[i % inFlight]);
  added = 0;
  return std::move(index);
}

}  // namespace store
