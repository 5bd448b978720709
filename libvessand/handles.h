// What the C handles of libvessand are in C++, and how the entry points
// turn the store's errors and exceptions into statuses. Internal to the
// library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/reader.h"
#include "vessand/vessand.h"

namespace libvessand {

// Records msg as the calling thread's last error and returns status.
int Failed(int status, std::string_view msg);
// The status of a store error: EIO when it carries an errno (opening,
// stating or mapping the file), ECORRUPT for every validation failure.
int FailedWith(const base::Error& err);

// The calling thread's open read scopes (vessand_read_begin/end).
extern constinit thread_local unsigned readScopes [[gnu::tls_model("initial-exec")]];

// Runs body, an entry point's work, turning any exception into a status:
// nothing C++ may cross the C boundary.
template <class Body>
int Guarded(Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Failed(VESSAND_ENOMEM, "vessand: out of memory");
  } catch (const std::system_error& e) {
    return Failed(VESSAND_ENOMEM, e.what());
  } catch (const std::exception& e) {
    return Failed(VESSAND_EIO, e.what());
  } catch (...) {
    return Failed(VESSAND_EIO, "vessand: unexpected failure");
  }
}

// The key order of one reader's own records (Records(), a layered view's
// delta image included) that vessand_snapshot_next walks: the records' own
// when they are sorted (every file vessand writes), else a sorted
// permutation built on the first walk.
class KeyOrder {
 public:
  // Record number of step i of the walk, for i below Records(). Throws
  // std::bad_alloc when the permutation cannot be built.
  uint64_t At(const store::SnapshotReader& r, uint64_t i) const {
    // Known after the first call: one load, not a call_once, per step.
    int s = state.load(std::memory_order_acquire);
    if (s == unknown) {
      std::call_once(once, [&] { build(r); });
      s = state.load(std::memory_order_acquire);
    }
    return s == inOrder ? i : permuted[i];
  }

 private:
  static constexpr int unknown = 0, inOrder = 1, isPermuted = 2;
  void build(const store::SnapshotReader& r) const;
  mutable std::once_flag once;
  mutable std::atomic<int> state{unknown};  // set once build has finished
  mutable std::vector<uint64_t> permuted;   // written by build only
};

}  // namespace libvessand

// A snapshot handle: a share of one reader (its own, or one pinned from a
// follower's holder), which keeps the mapping alive until the handle closes.
// For a base with its delta, order is the delta image's and baseOrder the
// base's: the walk merges the two.
struct vessand_snapshot {
  std::shared_ptr<const store::SnapshotReader> reader;
  libvessand::KeyOrder order;
  libvessand::KeyOrder baseOrder;
};
