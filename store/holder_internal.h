// What tests reach below the holder's interface: a holder on a clock of the
// test's own, and the sweep's step run on demand. Not for users of the store.
#pragma once

#include <memory>
#include <utility>

#include "base/duration.h"
#include "store/holder.h"

namespace store::internal {

struct HolderAccess {
  // A holder whose displacements and reaps are dated by now; the sweep
  // thread still wakes on real time (a grace of hours keeps it out of the way).
  static std::unique_ptr<SnapshotHolder> WithClock(base::Duration grace,
                                                   SnapshotHolder::NowFunc now) {
    return std::unique_ptr<SnapshotHolder>(new SnapshotHolder(grace, std::move(now)));
  }
  // One sweep step of h, on the calling thread.
  static void ReapNow(SnapshotHolder& h) { h.reapNow(); }
};

}  // namespace store::internal
