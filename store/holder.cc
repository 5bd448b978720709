#include "store/holder.h"

#include <algorithm>
#include <utility>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VESSAND_SANITIZED 1
#if defined(__SANITIZE_THREAD__)
#define VESSAND_TSAN 1
#endif
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VESSAND_SANITIZED 1
#endif
#if __has_feature(thread_sanitizer)
#define VESSAND_TSAN 1
#endif
#endif

// Reclamation is read-copy-update from liburcu, bulletproof flavour (threads
// need no registration): lookups run in read-side sections, and a reader
// taken out of use is closed only after a grace period, which ends once
// every section open at its start has ended. The inline read side costs a
// few instructions and shares no cache line between threads. Sanitizer
// builds call the library's own read side instead: inlined, its per-thread
// record (allocated by the library below its declared 128-byte alignment)
// trips the undefined-behaviour checks.
#ifndef VESSAND_SANITIZED
#define _LGPL_SOURCE 1
#endif
#include <urcu-bp.h>

#include "store/read_section.h"

// ThreadSanitizer cannot see the library's barriers (it is not built for
// the race detector), so in its builds every lookup also releases the
// reader it used and the reclaim acquires it after the grace period: the
// ordering the grace period gives, stated to the detector. Other builds pay
// nothing.

#ifdef VESSAND_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace store {

namespace {

// Marks the end of one lookup on a reader (see above), on every way out.
class LookupScope {
 public:
  explicit LookupScope([[maybe_unused]] const SnapshotReader* r)
#ifdef VESSAND_TSAN
      : reader(r)
#endif
  {
  }
#ifdef VESSAND_TSAN
  ~LookupScope() {
    if (reader != nullptr) __tsan_release(const_cast<SnapshotReader*>(reader));
  }

 private:
  const SnapshotReader* reader;
#endif
};

inline void reclaiming([[maybe_unused]] const SnapshotReader* r) {
#ifdef VESSAND_TSAN
  __tsan_acquire(const_cast<SnapshotReader*>(r));
#endif
}

base::Duration sweepIntervalFor(base::Duration grace) {
  return std::max<base::Duration>(grace / 4, std::chrono::milliseconds(10));
}

}  // namespace

ReadSection::ReadSection() { urcu_bp_read_lock(); }
namespace {
#ifdef VESSAND_TSAN
// Every section's end, stated to ThreadSanitizer: a reclaim acquires it
// after its grace period, so what a caller read inside a section (the text
// GetJSON returned) is ordered before the close.
char sectionsEnd;
#endif
inline void sectionEnding() {
#ifdef VESSAND_TSAN
  __tsan_release(&sectionsEnd);
#endif
}
}  // namespace
ReadSection::~ReadSection() {
  sectionEnding();
  urcu_bp_read_unlock();
}
void EnterReadSection() { urcu_bp_read_lock(); }
void ExitReadSection() {
  sectionEnding();
  urcu_bp_read_unlock();
}
bool InReadSection() { return urcu_bp_read_ongoing() != 0; }

SnapshotHolder::SnapshotHolder(base::Duration grace)
    : SnapshotHolder(grace, [] { return Clock::now(); }) {}

SnapshotHolder::SnapshotHolder(base::Duration grace, NowFunc nowFunc)
    : drainGrace(grace > base::Duration::zero() ? grace : DefaultDrainGrace),
      sweepInterval(sweepIntervalFor(drainGrace)),
      now(std::move(nowFunc)),
      sweeper(DrainSweeper::Shared()),
      sweepId(sweeper->Join(sweepInterval, [this] { reapNow(); })) {}

std::unique_ptr<SnapshotHolder> NewSnapshotHolder(base::Duration grace) {
  return std::make_unique<SnapshotHolder>(grace);
}

SnapshotHolder::~SnapshotHolder() {
  (void)Close();
  // A reader installed after Close has no one else to release it; the
  // readers close quietly as they go.
  (void)retireAll();
}

SnapshotHolder::Retired SnapshotHolder::retireAll() {
  Retired r;
  {
    std::lock_guard lock(drainsMu);
    current.store(nullptr, std::memory_order_release);
    r.current = std::move(currentOwner);
    r.drained.swap(drains);
  }
  std::vector<const SnapshotReader*> readers;
  if (r.current) readers.push_back(r.current.get());
  for (const pendingClose& p : r.drained) readers.push_back(p.r.get());
  if (!readers.empty()) awaitLookups(readers);
  return r;
}

base::Error SnapshotHolder::closeUnlessPinned(std::shared_ptr<SnapshotReader> r) {
  // No lookup can load r any more, so no new pin can be made: a count of
  // one is ours alone. Otherwise the last pin's release closes it.
  if (r.use_count() == 1) {
    // The count is read relaxed; the fence orders the last other owner's
    // use (its release of the count) before the close.
    // (ThreadSanitizer models no fences; its builds order this through
    // the reclaim's annotations.)
#ifndef VESSAND_TSAN
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    return r->Close();
  }
  return {};
}

base::Error SnapshotHolder::Reload(const std::string& path) {
  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(path);
  if (!r) return r.error();
  Set(std::move(*r));
  return {};
}

base::Error SnapshotHolder::Open(const std::string& path) { return Reload(path); }

void SnapshotHolder::Set(std::unique_ptr<SnapshotReader> r) {
  // Owned through a shared pointer so that Pin can share it; the conversion
  // also lets the reader's shared_from_this find that owner.
  Set(std::shared_ptr<SnapshotReader>(std::move(r)));
}

namespace {

// The file a reader serves from: a layered view's base, or the reader.
const SnapshotReader* fileOf(const SnapshotReader& r) {
  return r.Base() != nullptr ? r.Base() : &r;
}

}  // namespace

void SnapshotHolder::Set(std::shared_ptr<SnapshotReader> next) {
  bool quick = false;
  {
    std::lock_guard lock(drainsMu);
    const SnapshotReader* nextFile = fileOf(*next);
    // Release: a lookup that loads the new pointer sees the reader fully built.
    current.store(next.get(), std::memory_order_release);
    std::shared_ptr<SnapshotReader> old = std::exchange(currentOwner, std::move(next));
    if (old) {
      quick = fileOf(*old) == nextFile;
      drains.push_back(pendingClose{std::move(old), quick ? now() : now() + drainGrace});
    }
  }
  if (quick) sweeper->Wake(sweepId, quickReclaim);
}

void SnapshotHolder::Clear() {
  std::lock_guard lock(drainsMu);
  current.store(nullptr, std::memory_order_release);
  std::shared_ptr<SnapshotReader> old = std::move(currentOwner);
  if (old) drains.push_back(pendingClose{std::move(old), now() + drainGrace});
}

std::optional<catalog::Projection> SnapshotHolder::Get(std::string_view sku) const {
  ReadSection section;
  const SnapshotReader* r = current.load(std::memory_order_acquire);
  LookupScope lookup(r);
  // One prvalue on each branch: the projection is decoded straight into the
  // caller's result, not into a local that is then moved (a few hundred
  // bytes of strings per hit).
  return r != nullptr ? r->Get(sku) : std::optional<catalog::Projection>();
}

std::optional<std::string_view> SnapshotHolder::GetJSON(std::string_view sku) const {
  // The caller's section keeps r, and so the view, alive: no section of our
  // own (each costs as much as a small lookup).
  const SnapshotReader* r = current.load(std::memory_order_acquire);
  LookupScope lookup(r);
  return r != nullptr ? r->GetJSON(sku) : std::nullopt;
}

std::shared_ptr<const SnapshotReader> SnapshotHolder::Pin() const {
  ReadSection section;
  const SnapshotReader* r = current.load(std::memory_order_acquire);
  LookupScope lookup(r);
  // Inside the section the holder's own owner cannot have let go of r yet.
  return r != nullptr ? r->shared_from_this() : nullptr;
}

int64_t SnapshotHolder::Len() const {
  ReadSection section;
  const SnapshotReader* r = current.load(std::memory_order_acquire);
  LookupScope lookup(r);
  return r != nullptr ? r->Len() : 0;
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
  if (reaped.empty()) return;
  std::vector<const SnapshotReader*> readers;
  for (const pendingClose& p : reaped) readers.push_back(p.r.get());
  awaitLookups(readers);
  for (pendingClose& p : reaped) (void)closeUnlessPinned(std::move(p.r));
}

void SnapshotHolder::awaitLookups(const std::vector<const SnapshotReader*>& readers) {
  urcu_bp_synchronize_rcu();
#ifdef VESSAND_TSAN
  __tsan_acquire(&sectionsEnd);
#endif
  for (const SnapshotReader* r : readers) reclaiming(r);
}

base::Error SnapshotHolder::Close() {
  base::Error firstErr;
  std::call_once(once, [&] {
    sweeper->Leave(sweepId);  // no sweep of this holder runs after this
    auto [cur, drained] = retireAll();
    if (cur) firstErr = closeUnlessPinned(std::move(cur));
    for (pendingClose& p : drained) {
      base::Error err = closeUnlessPinned(std::move(p.r));
      if (err && !firstErr) firstErr = std::move(err);
    }
  });
  return firstErr;
}

}  // namespace store
