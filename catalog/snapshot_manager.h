// SnapshotHolder: one tenant's current snapshot reader behind an atomic
// pointer, swapped whenever a new snapshot has been written. Lookups never
// lock; a displaced reader stays open for a drain grace (lookups that started
// on it may still run) and is then closed by the holder's sweep thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "catalog/projection.h"
#include "catalog/snapshot.h"

namespace catalog {

inline constexpr base::Duration DefaultDrainGrace = std::chrono::seconds(30);

// Owns its current reader and every displaced reader until it closes them;
// each is closed exactly once, by the sweep thread or by Close. Get and Len
// may run on any thread at any time (one acquire load, no lock, no counting);
// Reload, Set and Close may run on any thread. Every lookup through a holder
// must finish well within the grace, and none may run when Close is called.
class SnapshotHolder {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // grace <= 0 means DefaultDrainGrace. now (default: the steady clock) dates
  // displacements and reaps; the sweep still wakes on real time.
  explicit SnapshotHolder(base::Duration grace, NowFunc now = nullptr);
  SnapshotHolder(const SnapshotHolder&) = delete;
  SnapshotHolder& operator=(const SnapshotHolder&) = delete;
  ~SnapshotHolder();  // Close, quietly, and joins the sweep thread

  // Opens path with ReadSnapshotFile and installs it; on failure returns
  // that error unchanged and changes nothing.
  base::Error Reload(const std::string& path);
  // Loads path as the holder's snapshot; the same as Reload.
  base::Error Open(const std::string& path);
  // Installs r (never null) and queues the displaced reader for closing.
  void Set(std::unique_ptr<SnapshotReader> r);

  std::optional<Projection> Get(std::string_view sku) const;
  int64_t Len() const;
  // Displaced readers still waiting for their grace to pass.
  int DrainCount() const;

  // Stops the sweep thread (without waiting for it) and closes the current
  // reader and every queued one; returns the first error, the current
  // reader's first. Runs once; later calls return success.
  base::Error Close();

  base::Duration DrainGrace() const { return drainGrace; }
  // drainGrace / 4, never below 10 ms.
  base::Duration SweepInterval() const { return sweepInterval; }

  // One sweep step: closes every queued reader whose grace has passed, in
  // queue order, outside the lock; close errors are dropped.
  void reapNow();

 private:
  struct pendingClose {
    std::unique_ptr<SnapshotReader> r;
    Clock::time_point expireAt;
  };

  void sweepLoop(std::stop_token stop);

  // Owned by the holder (a raw pointer so lookups need one atomic load);
  // null while empty. Released into drains or closed by Close.
  std::atomic<SnapshotReader*> current{nullptr};
  mutable std::mutex drainsMu;
  std::vector<pendingClose> drains;  // guarded by drainsMu; displacement order
  base::Duration drainGrace;
  base::Duration sweepInterval;
  NowFunc now;
  std::once_flag once;
  std::mutex sweepMu;  // only for the sweep thread's timed wait
  std::condition_variable_any sweepCv;
  std::jthread sweeper;  // last: started after every field it uses
};

std::unique_ptr<SnapshotHolder> NewSnapshotHolder(base::Duration grace);

}  // namespace catalog
