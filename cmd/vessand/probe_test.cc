/*
 * Tests probe and probeLoop on real snapshot files in a temporary directory. ProbeFixture sets up
 * tenants with a chosen number of items that hit and items that miss, and CaptureOutput diverts
 * both output streams into a file so that the printed lines can be compared. The tests then check
 * three things against each other: the output, the returned error and the counters of each
 * tenant's state. The loop test runs probeLoop on a thread of its own and watches the lookup
 * counter to see it tick and stop.
 */
#include "cmd/vessand/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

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
    // Both streams become duplicates of this one descriptor and so share its file offset, which
    // keeps their writes in order instead of on top of each other.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The real streams have to be saved before the dup2 calls below replace them.
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    ::dup2(fd_, 1);
    ::dup2(fd_, 2);
  }
  // Covers a test that leaves early, on a failed ASSERT for instance, before it calls Finish.
  ~CaptureOutput() { restore(); }
  std::string Finish() {
    restore();
    return store::testutil::ReadAll(path_);
  }

 private:
  void restore() {
    // Makes a second call harmless, since the destructor runs after Finish too; closing the same
    // numbers again could hit descriptors opened in between.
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

// dir is declared first and therefore destroyed last, after the states whose snapshots lie in it.
struct ProbeFixture {
  TempDir dir;
  States states;
  // Adds tenant with `written` items in its snapshot and `unwritten` more
  // only in its item map (those miss).
  TenantState& add(const std::string& tenant, int written, int unwritten) {
    auto& s = states[tenant] = newTenantState(
        tenant, catalog::Schema{}, store::NewSnapshotHolder(30s), dir.File(tenant + ".bin"));
    // The order makes the difference: items added before rebuild get into the snapshot, those
    // added after it stay in the item map alone.
    for (int i = 0; i < written; ++i) s->upsert(MakeProjection(tenant + "-w" + std::to_string(i)));
    EXPECT_FALSE(s->rebuild({}));
    for (int i = 0; i < unwritten; ++i)
      s->upsert(MakeProjection(tenant + "-u" + std::to_string(i)));
    // Refers to the state behind the map's pointer, so adding more tenants does not move it.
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
  // No items at all, a sample of zero, and a negative sample: three ways to have nothing to look
  // up.
  for (const Case& c : {Case{{"empty"}, 200}, Case{{"empty", "full"}, 0}, Case{{"full"}, -1}}) {
    CaptureOutput cap(f.dir.File("out.txt"));
    base::Error err = probe(f.states, c.tenants, c.sample, 1);
    // Finish restores the streams first, so a failure message reaches the real output and not the
    // captured file.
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
  // A sample of 100 is more than any tenant holds, so each listing looks up all its items: 3 + 4 +
  // 3 = 10 hits.
  base::Error err = probe(f.states, {"a", "b", "a"}, 100, 5);
  std::string out = cap.Finish();
  EXPECT_FALSE(err);
  // The counts must match exactly, the timings only in shape because they vary from run to run.
  // The raw string ends in a newline to match the one that closes the line.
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
  // Collects only text that ends in a newline; an unfinished last line would be left out and show
  // up in the line count.
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  // Which item is drawn first is random, so the three MISS lines are sorted. The summary is kept
  // out of the sort to prove that it comes last.
  std::sort(lines.begin(), lines.begin() + 3);
  EXPECT_EQ(lines[0], "MISS: shop/shop-u0");
  EXPECT_EQ(lines[1], "MISS: shop/shop-u1");
  EXPECT_EQ(lines[2], "MISS: shop/shop-u2");
  EXPECT_EQ(lines[3].rfind("probe: 2 hits, 3 misses, ", 0), 0u) << lines[3];
  EXPECT_EQ(f.states["shop"]->probeMisses.load(), 3u);
}

TEST(ProbeLoopTest, TicksUntilStoppedAndRefusesANonPositiveInterval) {
  ProbeFixture f;
  TenantState& s = f.add("shop", 1, 0);
  CaptureOutput cap(f.dir.File("out.txt"));
  {
    // Returns at once rather than spinning.
    std::stop_source never;
    // This token is never stopped, so a loop that accepted the interval would hang the test here.
    probeLoop(f.states, {"shop"}, 1, 0s, never.get_token());
    probeLoop(f.states, {"shop"}, 1, -1s, never.get_token());
  }
  EXPECT_EQ(s.probeCount.load(), 0u);

  // jthread hands its own stop token to the lambda, and request_stop below acts on that one.
  std::jthread loop([&](std::stop_token st) { probeLoop(f.states, {"shop"}, 1, 10ms, st); });
  // One item and a sample of 1 add one lookup per tick. The wait ends at the third, or gives up
  // after 500 * 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && s.probeCount.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  const auto stopAt = std::chrono::steady_clock::now();
  loop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s);  // stopping does not wait out a tick
  EXPECT_GE(s.probeCount.load(), 3u);
  // Read after join, so the count must hold still through a pause of five intervals.
  const uint64_t after = s.probeCount.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.probeCount.load(), after);
  cap.Finish();
}

}  // namespace
}  // namespace vessand
