#include "tenants/probe.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/output.h"
#include "catalog/rng.h"

namespace vessand {

base::Error probe(const States& states, const std::vector<std::string>& tenants, int64_t sampleSize,
                  int64_t seed) {
  catalog::Rng rng(seed);
  const auto start = std::chrono::steady_clock::now();
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t pending = 0;
  for (const std::string& t : tenants) {
    auto it = states.find(t);
    if (it == states.end()) continue;  // every listed tenant has a state
    TenantState& state = *it->second;
    for (const std::string& sku : state.sample(rng, sampleSize)) {
      bool changed = false;
      if (state.get(sku, &changed)) {
        ++hits;
      } else if (changed) {
        // Not missing: its change is not served yet (or it changed since
        // it was drawn).
        ++pending;
      } else {
        base::Err("MISS: {}/{}", t, sku);
        ++misses;
      }
    }
  }
  const base::Duration elapsed = std::chrono::steady_clock::now() - start;
  const uint64_t total = hits + misses + pending;
  if (total == 0) return {};
  const base::Duration perLookup(elapsed.count() / static_cast<int64_t>(total));
  if (pending == 0) {
    base::Out("probe: {} hits, {} misses, {} ({}/lookup)", hits, misses, elapsed, perLookup);
  } else {
    base::Out("probe: {} hits, {} misses, {} pending, {} ({}/lookup)", hits, misses, pending,
              elapsed, perLookup);
  }
  if (misses != 0) return base::Errorf("{} probe misses", misses);
  return {};
}

void probeLoop(const States& states, const std::vector<std::string>& tenants, int64_t sampleSize,
               base::Duration interval, std::stop_token stop) {
  if (interval <= base::Duration::zero()) return;
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any cv;
  // Sleeps until t; false when stop was requested first.
  auto sleepUntil = [&](Clock::time_point t) {
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, t, [] { return false; });
    return !stop.stop_requested();
  };

  uint64_t seed = 1;  // unsigned: wraps instead of overflowing
  Clock::time_point next = Clock::now() + interval;
  bool pending = false;  // a tick fell due while the last probe ran
  while (true) {
    if (pending) {
      if (stop.stop_requested()) return;
      pending = false;
    } else {
      if (!sleepUntil(next)) return;
      next += interval;
    }
    (void)probe(states, tenants, sampleSize, static_cast<int64_t>(seed++));
    const Clock::time_point now = Clock::now();
    if (now >= next) {
      // Keep one of the ticks missed, drop the rest, stay on the beat.
      pending = true;
      next += ((now - next) / interval + 1) * interval;
    }
  }
}

}  // namespace vessand
