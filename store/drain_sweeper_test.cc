#include "store/drain_sweeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace store {
namespace {

using namespace std::chrono_literals;

TEST(DrainSweeper, SharedWhileHeldAndStartedAgainAfterwards) {
  std::shared_ptr<DrainSweeper> a = DrainSweeper::Shared();
  EXPECT_EQ(DrainSweeper::Shared(), a);
  std::weak_ptr<DrainSweeper> gone = a;
  a.reset();
  EXPECT_TRUE(gone.expired());  // the last owner stopped and joined it
  std::shared_ptr<DrainSweeper> b = DrainSweeper::Shared();
  std::atomic<int> calls{0};
  const uint64_t id = b->Join(1ms, [&] { ++calls; });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (calls.load() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(calls.load(), 3);
  b->Leave(id);
}

// A holder leaves in Close and is freed right after: Leave must not return
// while the holder's reap is still running, and nothing is reaped after it.
TEST(DrainSweeper, LeaveWaitsForTheReapInProgressAndEndsTheCalls) {
  std::shared_ptr<DrainSweeper> s = DrainSweeper::Shared();
  std::atomic<int> calls{0};
  std::atomic<bool> inReap{false}, reapDone{false};
  const uint64_t id = s->Join(1ms, [&] {
    if (calls++ == 0) {
      inReap = true;
      std::this_thread::sleep_for(100ms);
      reapDone = true;
    }
  });
  // Another member keeps the thread busy on its own cadence meanwhile.
  std::atomic<int> other{0};
  const uint64_t otherId = s->Join(1ms, [&] { ++other; });

  while (!inReap) std::this_thread::sleep_for(1ms);
  s->Leave(id);
  EXPECT_TRUE(reapDone);
  const int after = calls.load();
  const int otherBefore = other.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), after);
  EXPECT_GT(other.load(), otherBefore);
  s->Leave(otherId);
  s->Leave(otherId);  // a second Leave is harmless
}

}  // namespace
}  // namespace store
