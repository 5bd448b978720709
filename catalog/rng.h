// The seeded pseudo-random generator of item synthesis and the probe's
// sample: xoshiro256** seeded through SplitMix64, with an unbiased bounded
// draw (Lemire's multiply-and-reject). Fully specified here, so one seed
// gives one sequence on every platform and standard library. Not
// thread-safe: one generator per task.
#pragma once

#include <cstdint>

namespace catalog {

class Rng {
 public:
  explicit Rng(int64_t seed);

  // The next 64 random bits.
  uint64_t Next();

  // A uniform draw from 0 to bound - 1; 0 when bound is 0.
  uint64_t Uniform(uint64_t bound);

  // A uniform draw from 0 to n - 1 for n > 0; 0 when n <= 0.
  int64_t Intn(int64_t n);

 private:
  uint64_t state[4];
};

}  // namespace catalog
