#include "catalog/snapshot_manager.h"

#include <algorithm>

// Displaced readers are reclaimed by time: a lookup is promised to finish
// within the grace, so the sweep may close and free a reader it can no longer
// be using. ThreadSanitizer cannot see a promise kept by the clock, so in its
// builds every lookup releases the reader and the reclaim acquires it, which
// states that ordering for the race detector. Other builds pay nothing.
#if defined(__SANITIZE_THREAD__)
#define VESSAND_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESSAND_TSAN 1
#endif
#endif

#ifdef VESSAND_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace catalog {

namespace {

inline void lookupDone([[maybe_unused]] const SnapshotReader* r) {
#ifdef VESSAND_TSAN
  __tsan_release(const_cast<SnapshotReader*>(r));
#endif
}

inline void reclaiming([[maybe_unused]] const SnapshotReader* r) {
#ifdef VESSAND_TSAN
  __tsan_acquire(const_cast<SnapshotReader*>(r));
#endif
}

base::Duration sweepIntervalFor(base::Duration grace) {
  return std::max<base::Duration>(grace / 4, std::chrono::milliseconds(10));
}

}  // namespace

SnapshotHolder::SnapshotHolder(base::Duration grace, NowFunc nowFunc)
    : drainGrace(grace > base::Duration::zero() ? grace : DefaultDrainGrace),
      sweepInterval(sweepIntervalFor(drainGrace)),
      now(nowFunc ? std::move(nowFunc) : NowFunc([] { return Clock::now(); })),
      sweeper([this](std::stop_token stop) { sweepLoop(stop); }) {}

std::unique_ptr<SnapshotHolder> NewSnapshotHolder(base::Duration grace) {
  return std::make_unique<SnapshotHolder>(grace);
}

SnapshotHolder::~SnapshotHolder() {
  (void)Close();
  sweeper.request_stop();
  if (sweeper.joinable()) sweeper.join();
  // A reader installed after Close has no one else to release it.
  delete current.exchange(nullptr, std::memory_order_acq_rel);
  std::lock_guard lock(drainsMu);
  drains.clear();
}

base::Error SnapshotHolder::Reload(const std::string& path) {
  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(path);
  if (!r) return r.error();
  Set(std::move(*r));
  return {};
}

base::Error SnapshotHolder::Open(const std::string& path) { return Reload(path); }

void SnapshotHolder::Set(std::unique_ptr<SnapshotReader> r) {
  // Release: a lookup that loads the new pointer sees the reader fully built.
  std::unique_ptr<SnapshotReader> old(current.exchange(r.release(), std::memory_order_acq_rel));
  if (!old) return;
  std::lock_guard lock(drainsMu);
  drains.push_back(pendingClose{std::move(old), now() + drainGrace});
}

std::optional<Projection> SnapshotHolder::Get(std::string_view sku) const {
  const SnapshotReader* r = current.load(std::memory_order_acquire);
  if (r == nullptr) return std::nullopt;
  std::optional<Projection> p = r->Get(sku);
  lookupDone(r);
  return p;
}

int64_t SnapshotHolder::Len() const {
  const SnapshotReader* r = current.load(std::memory_order_acquire);
  if (r == nullptr) return 0;
  const int64_t n = r->Len();
  lookupDone(r);
  return n;
}

int SnapshotHolder::DrainCount() const {
  std::lock_guard lock(drainsMu);
  return static_cast<int>(drains.size());
}

void SnapshotHolder::reapNow() {
  const Clock::time_point t = now();
  std::vector<pendingClose> reaped;
  {
    std::lock_guard lock(drainsMu);
    // Keep the order of both halves: readers close oldest first.
    auto alive = std::stable_partition(drains.begin(), drains.end(),
                                       [t](const pendingClose& p) { return p.expireAt <= t; });
    reaped.assign(std::make_move_iterator(drains.begin()), std::make_move_iterator(alive));
    drains.erase(drains.begin(), alive);
  }
  for (pendingClose& p : reaped) {
    reclaiming(p.r.get());
    (void)p.r->Close();
    p.r.reset();
  }
}

void SnapshotHolder::sweepLoop(std::stop_token stop) {
  auto next = Clock::now() + sweepInterval;
  std::unique_lock lock(sweepMu);
  while (!stop.stop_requested()) {
    if (sweepCv.wait_until(lock, stop, next, [] { return false; })) break;
    if (stop.stop_requested()) break;
    lock.unlock();
    reapNow();
    lock.lock();
    // Like a ticker: keep the cadence, and drop ticks a slow reap has missed.
    next += sweepInterval;
    const auto t = Clock::now();
    if (next <= t) next = t + sweepInterval;
  }
}

base::Error SnapshotHolder::Close() {
  base::Error firstErr;
  std::call_once(once, [&] {
    sweeper.request_stop();  // wakes the sweep; Close does not wait for it
    std::unique_ptr<SnapshotReader> cur(current.exchange(nullptr, std::memory_order_acq_rel));
    if (cur) {
      reclaiming(cur.get());
      firstErr = cur->Close();
    }
    std::vector<pendingClose> drained;
    {
      std::lock_guard lock(drainsMu);
      drained.swap(drains);
    }
    for (pendingClose& p : drained) {
      reclaiming(p.r.get());
      base::Error err = p.r->Close();
      if (err && !firstErr) firstErr = std::move(err);
    }
  });
  return firstErr;
}

}  // namespace catalog
