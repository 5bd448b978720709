#include "tenants/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "store/file_ops.h"
#include "store/testutil.h"

namespace vessand {
namespace {

using store::testutil::MakeProjection;
using store::testutil::TempDir;
using namespace std::chrono_literals;

// Sends standard output and standard error into one file while it lives, so
// a test sees both streams and their order.
class CaptureOutput {
 public:
  explicit CaptureOutput(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    ::dup2(fd_, 1);
    ::dup2(fd_, 2);
  }
  ~CaptureOutput() { restore(); }
  std::string Finish() {
    restore();
    return store::testutil::ReadAll(path_);
  }

 private:
  void restore() {
    if (fd_ < 0) return;
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    ::close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1, savedOut_ = -1, savedErr_ = -1;
};

struct ProbeFixture {
  TempDir dir;
  States states;
  // Adds tenant with `written` items in its snapshot and `unwritten` more
  // only in its item map (those miss).
  TenantState& add(const std::string& tenant, int written, int unwritten) {
    auto& s = states[tenant] = newTenantState(
        tenant, catalog::Schema{}, store::NewSnapshotHolder(30s), dir.File(tenant + ".bin"));
    for (int i = 0; i < written; ++i) s->upsert(MakeProjection(tenant + "-w" + std::to_string(i)));
    EXPECT_FALSE(s->rebuild({}));
    for (int i = 0; i < unwritten; ++i)
      s->upsert(MakeProjection(tenant + "-u" + std::to_string(i)));
    return *s;
  }
};

TEST(ProbeTest, NothingToLookUpPrintsNothingAndSucceeds) {
  ProbeFixture f;
  f.add("empty", 0, 0);
  f.add("full", 5, 0);
  struct Case {
    std::vector<std::string> tenants;
    int64_t sample;
  };
  for (const Case& c : {Case{{"empty"}, 200}, Case{{"empty", "full"}, 0}, Case{{"full"}, -1}}) {
    CaptureOutput cap(f.dir.File("out.txt"));
    base::Error err = probe(f.states, c.tenants, c.sample, 1);
    EXPECT_EQ(cap.Finish(), "");
    EXPECT_FALSE(err);
  }
  EXPECT_EQ(f.states["full"]->probeCount.load(), 0u);
}

TEST(ProbeTest, AllHitsReportOneLineAndEveryTenantListingIsProbed) {
  ProbeFixture f;
  TenantState& a = f.add("a", 3, 0);
  TenantState& b = f.add("b", 4, 0);
  CaptureOutput cap(f.dir.File("out.txt"));
  base::Error err = probe(f.states, {"a", "b", "a"}, 100, 5);
  std::string out = cap.Finish();
  EXPECT_FALSE(err);
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(probe: 10 hits, 0 misses, [0-9.]+(ns|µs|ms|s) \([0-9.]+(ns|µs|ms)/lookup\)
)"))) << out;
  EXPECT_EQ(a.probeCount.load(), 6u);  // listed twice, probed twice
  EXPECT_EQ(b.probeCount.load(), 4u);
}

TEST(ProbeTest, MissLinesComeFirstAndMissesAreAnError) {
  ProbeFixture f;
  f.add("shop", 2, 3);
  CaptureOutput cap(f.dir.File("out.txt"));
  base::Error err = probe(f.states, {"shop"}, 10, 1);
  std::string out = cap.Finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "3 probe misses");
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  std::sort(lines.begin(), lines.begin() + 3);
  EXPECT_EQ(lines[0], "MISS: shop/shop-u0");
  EXPECT_EQ(lines[1], "MISS: shop/shop-u1");
  EXPECT_EQ(lines[2], "MISS: shop/shop-u2");
  EXPECT_EQ(lines[3].rfind("probe: 2 hits, 3 misses, ", 0), 0u) << lines[3];
  EXPECT_EQ(f.states["shop"]->probeMisses.load(), 3u);
}

// File operations whose fsync, while held, waits to be let go (so that a
// test can probe while a rebuild's write is in progress), and then gives
// fsyncResult after the real fsync.
class HeldSyncOps final : public store::ForwardingFileOps {
 public:
  base::Error fsyncResult;

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
    entered_ = false;
  }
  // Waits (a while at most) until a write is held in its fsync.
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

  base::Error Fsync(int fd, std::string_view path) override {
    {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
    }
    if (base::Error err = ForwardingFileOps::Fsync(fd, path)) return err;
    return fsyncResult;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;     // guarded by mu_
  bool entered_ = false;  // guarded by mu_
};

catalog::ProjectionUpdate put(const std::string& sku) {
  catalog::ProjectionUpdate u;
  static_cast<catalog::Projection&>(u) = MakeProjection(sku);
  return u;
}

// An SKU whose latest change the served snapshot does not hold yet (its
// write in progress, or failed) is pending: no MISS line, no miss, no
// error, counted apart; once a snapshot serves it, it is a hit.
TEST(ProbeTest, ChangesNotYetServedArePendingNotMisses) {
  TempDir dir;
  HeldSyncOps ops;
  States states;
  TenantState& s =
      *(states["shop"] = newTenantState("shop", catalog::Schema{}, store::NewSnapshotHolder(30s),
                                        dir.File("shop.bin"), ops));
  for (int i = 0; i < 3; ++i) s.upsert(MakeProjection("old" + std::to_string(i)));
  ASSERT_FALSE(s.rebuild({}));
  const std::regex pendingLine(
      R"(probe: 3 hits, 0 misses, 2 pending, [0-9.]+(ns|µs|ms|s) \([0-9.]+(ns|µs|ms)/lookup\)
)");

  // A write in progress.
  ops.Hold();
  base::Error written;
  std::thread writer([&] { written = s.rebuild({put("new0"), put("new1")}); });
  ASSERT_TRUE(ops.WaitEntered());
  {
    CaptureOutput cap(dir.File("out.txt"));
    base::Error err = probe(states, {"shop"}, 100, 1);
    std::string out = cap.Finish();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(std::regex_match(out, pendingLine)) << out;
  }
  ops.Release();
  writer.join();
  ASSERT_FALSE(written) << written.Message();
  EXPECT_EQ(s.probeCount.load(), 5u);
  EXPECT_EQ(s.probeMisses.load(), 0u);
  EXPECT_EQ(s.probePending.load(), 2u);

  // A write that failed: still pending, until a write succeeds.
  ops.fsyncResult = base::Error::Sys("sync", "shop.bin.tmp", EIO);
  ASSERT_TRUE(s.rebuild({put("new2"), put("new3")}));
  {
    CaptureOutput cap(dir.File("out.txt"));
    EXPECT_FALSE(probe(states, {"shop"}, 100, 1));
    std::string out = cap.Finish();
    EXPECT_EQ(out.find("MISS"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("probe: 5 hits, 0 misses, 2 pending, ", 0), 0u) << out;
  }
  ops.fsyncResult = base::Error();
  ASSERT_FALSE(s.rebuild({}));
  {
    CaptureOutput cap(dir.File("out.txt"));
    EXPECT_FALSE(probe(states, {"shop"}, 100, 1));
    std::string out = cap.Finish();
    EXPECT_EQ(out.rfind("probe: 7 hits, 0 misses, ", 0), 0u) << out;
    EXPECT_EQ(out.find("pending"), std::string::npos) << out;
  }
  EXPECT_EQ(s.probeMisses.load(), 0u);
  EXPECT_EQ(s.probePending.load(), 4u);
}

TEST(ProbeLoopTest, TicksUntilStoppedAndRefusesANonPositiveInterval) {
  ProbeFixture f;
  TenantState& s = f.add("shop", 1, 0);
  CaptureOutput cap(f.dir.File("out.txt"));
  {
    // Returns at once rather than spinning.
    std::stop_source never;
    probeLoop(f.states, {"shop"}, 1, 0s, never.get_token());
    probeLoop(f.states, {"shop"}, 1, -1s, never.get_token());
  }
  EXPECT_EQ(s.probeCount.load(), 0u);

  std::jthread loop([&](std::stop_token st) { probeLoop(f.states, {"shop"}, 1, 10ms, st); });
  for (int i = 0; i < 500 && s.probeCount.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  const auto stopAt = std::chrono::steady_clock::now();
  loop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s);  // stopping does not wait out a tick
  EXPECT_GE(s.probeCount.load(), 3u);
  const uint64_t after = s.probeCount.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.probeCount.load(), after);
  cap.Finish();
}

}  // namespace
}  // namespace vessand
