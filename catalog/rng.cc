#include "catalog/rng.h"

namespace catalog {

namespace {

uint64_t splitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Rng::Rng(int64_t seed) {
  // SplitMix64 never yields four zero words, the one state xoshiro must avoid.
  uint64_t x = static_cast<uint64_t>(seed);
  for (uint64_t& w : state) w = splitMix64(x);
}

uint64_t Rng::Next() {  // xoshiro256**
  const uint64_t result = rotl(state[1] * 5, 7) * 9;
  const uint64_t t = state[1] << 17;
  state[2] ^= state[0];
  state[3] ^= state[1];
  state[1] ^= state[2];
  state[0] ^= state[3];
  state[2] ^= t;
  state[3] = rotl(state[3], 45);
  return result;
}

uint64_t Rng::Uniform(uint64_t bound) {
  if (bound == 0) return 0;
  // Lemire: the high word of x * bound is uniform once the low words that
  // would favour some results (fewer than 2^64 mod bound of them) are redrawn.
  unsigned __int128 m = static_cast<unsigned __int128>(Next()) * bound;
  uint64_t low = static_cast<uint64_t>(m);
  if (low < bound) {
    const uint64_t threshold = -bound % bound;  // 2^64 mod bound
    while (low < threshold) {
      m = static_cast<unsigned __int128>(Next()) * bound;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

int64_t Rng::Intn(int64_t n) {
  if (n <= 0) return 0;
  return static_cast<int64_t>(Uniform(static_cast<uint64_t>(n)));
}

}  // namespace catalog
