// TenantMetrics: what one tenant's snapshot writes have done, for the
// metrics endpoint. Held by the tenant's state, which records each write;
// read by scrapes without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/duration.h"
#include "tenants/histogram.h"
#include "tenants/metrics_sample.h"

namespace vessand {

// Buckets of the write duration, in nanoseconds: 1ms to 30s.
inline constexpr uint64_t writeSecondsBounds[] = {
    1'000'000,     2'500'000,     5'000'000,      10'000'000,     25'000'000,
    50'000'000,    100'000'000,   250'000'000,    500'000'000,    1'000'000'000,
    2'500'000'000, 5'000'000'000, 10'000'000'000, 30'000'000'000,
};
// Buckets of the group size, in update batches: 1 to the largest group a
// listener takes (rabbit::GroupLimits::maxCount).
inline constexpr uint64_t groupSizeBounds[] = {1, 2, 4, 8, 16, 32, 64, 128, 256};

// Written by the thread that holds the tenant's rebuild lock (one at a
// time); read by any thread. Every field is a relaxed atomic: a scrape may
// see one write's fields half updated, never a torn value.
class TenantMetrics {
 public:
  // A snapshot of items items and bytes bytes written and loaded in elapsed,
  // serving batches update batches.
  void WriteSucceeded(base::Duration elapsed, uint64_t batches, int64_t items, uint64_t bytes) {
    writeSeconds.Observe(nanos(elapsed));
    groupSize.Observe(batches);
    items_.store(items, std::memory_order_relaxed);
    bytes_.store(bytes, std::memory_order_relaxed);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    lastWriteNanos_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                          std::memory_order_relaxed);
    writes_.fetch_add(1, std::memory_order_relaxed);
  }
  // A snapshot of items items and bytes bytes served as it was found on
  // disk (a resumed start): what is served, without a write.
  void Resumed(int64_t items, uint64_t bytes) {
    items_.store(items, std::memory_order_relaxed);
    bytes_.store(bytes, std::memory_order_relaxed);
  }
  // A compaction that published a base of bytes bytes after elapsed, or
  // failed.
  void Compacted(base::Duration elapsed, uint64_t bytes) {
    compactionSeconds_.store(nanos(elapsed), std::memory_order_relaxed);
    baseBytes_.store(bytes, std::memory_order_relaxed);
    compactions_.fetch_add(1, std::memory_order_relaxed);
  }
  void CompactionFailed(base::Duration elapsed) {
    compactionSeconds_.store(nanos(elapsed), std::memory_order_relaxed);
    compactionFailures_.fetch_add(1, std::memory_order_relaxed);
  }

  // A write (or the reload after it) that failed after elapsed.
  void WriteFailed(base::Duration elapsed) {
    writeSeconds.Observe(nanos(elapsed));
    failures_.fetch_add(1, std::memory_order_relaxed);
  }

  // Fills the write fields of s (the others are the state's own counters).
  void Read(TenantSample& s) const {
    s.items = items_.load(std::memory_order_relaxed);
    s.snapshotBytes = bytes_.load(std::memory_order_relaxed);
    s.lastWriteSeconds = static_cast<double>(lastWriteNanos_.load(std::memory_order_relaxed)) / 1e9;
    s.snapshotWrites = writes_.load(std::memory_order_relaxed);
    s.snapshotWriteFailures = failures_.load(std::memory_order_relaxed);
    s.writeSeconds = writeSeconds.Read();
    s.groupSize = groupSize.Read();
    s.compactions = compactions_.load(std::memory_order_relaxed);
    s.compactionFailures = compactionFailures_.load(std::memory_order_relaxed);
    s.lastCompactionSeconds =
        static_cast<double>(compactionSeconds_.load(std::memory_order_relaxed)) / 1e9;
  }

 private:
  static uint64_t nanos(base::Duration d) {
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return n < 0 ? 0 : static_cast<uint64_t>(n);
  }

  Histogram writeSeconds{writeSecondsBounds, 1e9};
  Histogram groupSize{groupSizeBounds, 1};
  std::atomic<int64_t> items_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int64_t> lastWriteNanos_{0};
  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> compactions_{0};
  std::atomic<uint64_t> compactionFailures_{0};
  std::atomic<uint64_t> compactionSeconds_{0};  // nanoseconds, the last one
  std::atomic<uint64_t> baseBytes_{0};
};

}  // namespace vessand
