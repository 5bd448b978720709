// DrainSweeper: the one thread that sweeps the drain lists of every
// SnapshotHolder in the process. Each holder joins with its own interval and
// is reaped on its own cadence, like a ticker of its own, so a process with
// many tenants needs one sweep thread rather than one per tenant.
//
// Shared by the holders that joined it (Shared hands out one instance while
// any holder keeps it); the last owner to let go stops and joins the thread.
// Join and Leave may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/duration.h"

namespace store {

class DrainSweeper {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's sweeper; started on first use (std::system_error when no
  // thread can be started), and again after the last owner let go.
  static std::shared_ptr<DrainSweeper> Shared();

  DrainSweeper();
  ~DrainSweeper();  // stops and joins the thread
  DrainSweeper(const DrainSweeper&) = delete;
  DrainSweeper& operator=(const DrainSweeper&) = delete;

  // Calls reap on the sweep thread every interval, the first time one
  // interval from now, until Leave; ticks missed by a slow reap are dropped.
  // reap must not call Join or Leave. Returns the id for Leave.
  uint64_t Join(base::Duration interval, std::function<void()> reap);
  // Stops the calls of id (no-op when already gone) and waits for one in
  // progress to return, so after Leave the reap function is never running.
  void Leave(uint64_t id);
  // Brings id's next call forward to within the given time from now (if
  // it is due later); its cadence goes on from that call.
  void Wake(uint64_t id, base::Duration within);

 private:
  struct Member {
    uint64_t id;
    base::Duration interval;
    Clock::time_point next;
    std::function<void()> reap;
  };

  void loop(std::stop_token stop);

  std::mutex mu;
  std::condition_variable_any cv;  // members changed, or a reap returned
  std::vector<Member> members;     // guarded by mu
  uint64_t lastId = 0;             // guarded by mu
  uint64_t changes = 0;            // guarded by mu; wakes the thread
  uint64_t reaping = 0;            // guarded by mu; id whose reap runs, or 0
  std::jthread thread;             // last: started after every field it uses
};

}  // namespace store
