// SnapshotHolder: one tenant's current snapshot reader behind an atomic
// pointer, swapped whenever a new snapshot has been written. Lookups never
// lock; a displaced reader stays open for at least a drain grace and is then
// closed by the process's sweep thread, but never while a lookup that loaded
// it is still running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "catalog/projection.h"
#include "store/drain_sweeper.h"
#include "store/reader.h"

namespace store {

namespace internal {
struct HolderAccess;
}  // namespace internal

inline constexpr base::Duration DefaultDrainGrace = std::chrono::seconds(30);

// Owns its current reader and every displaced reader until it closes them;
// each is closed exactly once, by the sweep thread, Close or the destructor.
//
// Get and Len may run on any thread at any time, also during Set and Close:
// each runs in a ReadSection (a few instructions, no lock, no shared write)
// around one acquire load and the reader's lookup, and copies its result out.
// Reclamation keeps two rules: a displaced reader stays open at least the
// grace, and no reader is closed before every lookup that may have loaded it
// has ended (the sweep, Close and the destructor wait for the read sections
// open when the reader was taken out of use). Reload, Set, Close and reapNow
// may run on any thread, but never inside a ReadSection. The holder itself
// must outlive every call on it.
class SnapshotHolder {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // grace <= 0 means DefaultDrainGrace. Joins the process's sweep thread
  // (starting it if needed; throws std::system_error when no thread can be
  // started).
  explicit SnapshotHolder(base::Duration grace);
  SnapshotHolder(const SnapshotHolder&) = delete;
  SnapshotHolder& operator=(const SnapshotHolder&) = delete;
  // Close, quietly; also releases a reader installed after Close.
  ~SnapshotHolder();

  // Opens path with ReadSnapshotFile and installs it; on failure returns
  // that error unchanged and changes nothing.
  base::Error Reload(const std::string& path);
  // Loads path as the holder's snapshot; the same as Reload.
  base::Error Open(const std::string& path);
  // Installs r (never null) and queues the displaced reader for closing:
  // after the grace, or, when r still serves the displaced reader's file
  // (a view of a base with its delta, displaced by the next view over that
  // base), as soon as no lookup can still use it. Such a view holds only
  // memory of its own, and a delta makes one per write: kept for the grace
  // they would add up to gigabytes; the file itself drains as ever.
  void Set(std::unique_ptr<SnapshotReader> r);
  // The same for a reader shared with others (a base shared by the layered
  // views over it, say): closed when the holder lets go of it and no other
  // owner is left.
  void Set(std::shared_ptr<SnapshotReader> r);

  // Takes the current reader out of use, as a swap would, and leaves the
  // holder empty (lookups miss) until the next Set. For a file that can no
  // longer be trusted, such as one rewritten in place.
  void Clear();

  std::optional<catalog::Projection> Get(std::string_view sku) const;
  // The JSON text stored under sku, as a view into the current reader's
  // bytes. Only inside a ReadSection (it opens none of its own), and the
  // view only until that section ends (the reader stays open until then).
  std::optional<std::string_view> GetJSON(std::string_view sku) const;
  int64_t Len() const;
  // Shares the current reader (null while empty): it stays open while the
  // returned pointer or a copy of it lives, beyond Close and the holder
  // itself. A pinned reader displaced meanwhile is closed, quietly, by the
  // last pin to let go.
  std::shared_ptr<const SnapshotReader> Pin() const;
  // Displaced readers still waiting for their grace to pass.
  int DrainCount() const;

  // Stops this holder's sweeps and closes the current reader and every
  // queued one, once the lookups that may use them have ended; returns the
  // first error, the current reader's first. Runs once; later calls return
  // success.
  base::Error Close();

  base::Duration DrainGrace() const { return drainGrace; }
  // drainGrace / 4, never below 10 ms.
  base::Duration SweepInterval() const { return sweepInterval; }

 private:
  friend struct internal::HolderAccess;

  // As the public constructor; now dates displacements and reaps (the sweep
  // still wakes on real time).
  SnapshotHolder(base::Duration grace, NowFunc now);

  // One sweep step: closes every queued reader whose grace has passed, in
  // queue order, outside the lock, after the lookups that may use them have
  // ended; close errors are dropped.
  void reapNow();

  struct pendingClose {
    std::shared_ptr<SnapshotReader> r;
    Clock::time_point expireAt;
  };

  // Waits until no lookup can still use a reader taken out of use before
  // the call.
  static void awaitLookups(const std::vector<const SnapshotReader*>& readers);
  // Unpublishes the current reader, takes every queued one and waits until
  // no lookup can still be using any of them; the caller closes them.
  struct Retired {
    std::shared_ptr<SnapshotReader> current;
    std::vector<pendingClose> drained;
  };
  Retired retireAll();

  // Closes r now, if no pin shares it, and returns the error; otherwise lets
  // the last pin close it. Only once no lookup can still load r.
  static base::Error closeUnlessPinned(std::shared_ptr<SnapshotReader> r);

  // The reader lookups use (a raw pointer so lookups need one atomic load);
  // null while empty. Owned through currentOwner, which Set, Clear and
  // Close replace under drainsMu; released into drains or closed by Close.
  // A lookup holds it only inside a read section, so a Pin made there can
  // share the owner's count before the owner lets go. Every lookup
  // on every thread reads it, so it has a cache line to itself: writes to
  // its neighbours (the drains lock on each swap and sweep, or whatever the
  // allocator puts next to the holder) never evict it from the readers'
  // caches.
  alignas(64) std::atomic<SnapshotReader*> current{nullptr};
  alignas(64) mutable std::mutex drainsMu;
  std::vector<pendingClose> drains;              // guarded by drainsMu; displacement order
  std::shared_ptr<SnapshotReader> currentOwner;  // guarded by drainsMu
  base::Duration drainGrace;
  base::Duration sweepInterval;
  // How soon a sweep closes a displaced view whose file stays served.
  static constexpr base::Duration quickReclaim = std::chrono::milliseconds(10);
  NowFunc now;
  std::once_flag once;
  std::shared_ptr<DrainSweeper> sweeper;
  uint64_t sweepId;  // last: sweeps start after every field they use
};

std::unique_ptr<SnapshotHolder> NewSnapshotHolder(base::Duration grace);

}  // namespace store
