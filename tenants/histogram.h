// Histogram: a distribution of observed values over fixed buckets, added to
// by any thread without a lock and read by a metrics scrape that never waits
// for an observer.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vessand {

// What a scrape shows of one histogram: the upper bound of each bucket in the
// exposed unit, the count of each bucket (not cumulative; one more than
// bounds, the last one above every bound) and the sum of the observations.
struct HistogramSample {
  std::vector<double> bounds;
  std::vector<uint64_t> counts;
  double sum = 0;
};

// Observations are integers in a unit of the owner's choice (nanoseconds, a
// number of deliveries); scale converts them into the exposed unit (1e9 for
// nanoseconds shown as seconds). Each bucket and the sum are separate
// relaxed atomics: a Read beside an Observe may see the new count without
// the new sum, which a scrape tolerates; the counts it returns are each
// exact. Bounds must be ascending and live as long as the histogram.
class Histogram {
 public:
  static constexpr size_t maxBuckets = 24;

  // Bounds past maxBuckets - 1 are dropped (their observations land in the
  // last bucket).
  Histogram(std::span<const uint64_t> bounds, double scale)
      : bounds_(bounds.first(std::min(bounds.size(), maxBuckets - 1))), scale_(scale) {}
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(uint64_t v) {
    size_t i = 0;
    while (i < bounds_.size() && v > bounds_[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
  }

  HistogramSample Read() const {
    HistogramSample s;
    s.bounds.reserve(bounds_.size());
    for (uint64_t b : bounds_) s.bounds.push_back(static_cast<double>(b) / scale_);
    s.counts.reserve(bounds_.size() + 1);
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      s.counts.push_back(counts_[i].load(std::memory_order_relaxed));
    }
    s.sum = static_cast<double>(sum_.load(std::memory_order_relaxed)) / scale_;
    return s;
  }

 private:
  const std::span<const uint64_t> bounds_;  // at most maxBuckets - 1
  const double scale_;
  std::array<std::atomic<uint64_t>, maxBuckets> counts_{};
  std::atomic<uint64_t> sum_{0};
};

}  // namespace vessand
