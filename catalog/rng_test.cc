#include "catalog/rng.h"

#include <gtest/gtest.h>

#include <array>

namespace catalog {
namespace {

TEST(Rng, OneSeedOneSequence) {
  Rng a(42), b(42), c(43);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    uint64_t x = a.Next();
    EXPECT_EQ(x, b.Next());
    differs |= x != c.Next();
  }
  EXPECT_TRUE(differs);
  // The engine is ours: these words must never change between builds.
  Rng z(0);
  EXPECT_EQ(z.Next(), 0x99ec5f36cb75f2b4ULL);
}

TEST(Rng, UniformStaysBelowAndCoversTheBound) {
  Rng r(7);
  for (uint64_t bound : {1ULL, 2ULL, 3ULL, 50ULL, 9000ULL, (1ULL << 63) + 1}) {
    for (int i = 0; i < 1000; ++i) ASSERT_LT(r.Uniform(bound), bound) << bound;
  }
  EXPECT_EQ(r.Uniform(0), 0u);
  EXPECT_EQ(r.Intn(-5), 0);
  // Every value of a small bound shows up in roughly its share.
  std::array<int, 8> seen{};
  for (int i = 0; i < 80000; ++i) seen[r.Uniform(8)]++;
  for (int count : seen) {
    EXPECT_GT(count, 9000);
    EXPECT_LT(count, 11000);
  }
}

}  // namespace
}  // namespace catalog
