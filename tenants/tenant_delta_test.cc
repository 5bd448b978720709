// The delta of a tenant's state: what each write puts on disk, what the
// holder serves, the compaction, and a restart from the pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "store/delta.h"
#include "store/format.h"
#include "store/testutil.h"
#include "tenants/resume.h"
#include "tenants/tenant_state.h"
#include "tenants/testutil.h"

namespace vessand {
namespace {

using catalog::Projection;
using catalog::ProjectionUpdate;
using store::testutil::JSONOf;
using store::testutil::MakeProjection;
using store::testutil::ReadAll;
using store::testutil::TempDir;
using testutil::del;
using testutil::newTestState;
using testutil::put;

std::unique_ptr<TenantState> deltaState(const TempDir& dir, double deltaMax) {
  return newTestState(dir.File("shop.bin"), "shop", {.deltaMax = deltaMax});
}

// What a whole snapshot of model would serve, as SKU -> JSON text.
using Model = std::map<std::string, std::string>;

// What a reader serves, walked in SKU order.
Model contents(const store::SnapshotReader& r) {
  Model out;
  r.Merged([&](const char* rec, std::string_view json) {
    std::string_view key(rec, store::maxSKULen);
    while (!key.empty() && key.back() == '\0') key.remove_suffix(1);
    out.emplace(key, json);
    return true;
  });
  return out;
}

// The pair on disk read back as a consumer reads it.
Model onDisk(const std::string& path) {
  auto pair = store::ReadSnapshotPair(path);
  EXPECT_TRUE(pair) << pair.error().Message();
  if (!pair) return {};
  return contents(**pair);
}

Model served(TenantState& s, const Model& model, const std::set<std::string>& skus) {
  Model out;
  for (const std::string& sku : skus) {
    if (auto p = s.holder().Get(sku)) out.emplace(sku, JSONOf(*p));
  }
  (void)model;
  return out;
}

TEST(TenantDeltaTest, WritesAfterTheFirstAppendFramesAndServeThePair) {
  TempDir dir;
  auto s = deltaState(dir, 50);
  for (int i = 0; i < 20; ++i) s->upsert(MakeProjection(fmt::format("sku-{:02}", i), "base"));
  ASSERT_FALSE(s->rebuild({}));
  const std::string baseBytes = ReadAll(s->path);
  struct stat st;
  EXPECT_NE(::stat(s->deltaPath().c_str(), &st), 0);  // no delta yet

  ASSERT_FALSE(s->rebuild({put("sku-03", "new"), del("sku-04"), put("new-1", "added")}));
  EXPECT_EQ(ReadAll(s->path), baseBytes);  // the base is not rewritten
  ASSERT_EQ(::stat(s->deltaPath().c_str(), &st), 0);
  EXPECT_EQ(s->holder().Len(), 20);
  EXPECT_EQ(s->holder().Get("sku-03")->Title, "new");
  EXPECT_FALSE(s->holder().Get("sku-04"));
  EXPECT_EQ(s->holder().Get("new-1")->Title, "added");
  EXPECT_EQ(s->holder().Get("sku-05")->Title, "base");
  // A deletion of an SKU nobody serves writes nothing.
  const off_t before = st.st_size;
  ASSERT_FALSE(s->rebuild({del("absent")}));
  ASSERT_EQ(::stat(s->deltaPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, before);
  EXPECT_EQ(s->rebuildCount.load(), 3u);

  Model want = onDisk(s->path);
  EXPECT_EQ(want.size(), 20u);
  EXPECT_EQ(want["sku-03"], JSONOf(MakeProjection("sku-03", "new")));
  EXPECT_FALSE(want.contains("sku-04"));
}

TEST(TenantDeltaTest, CompactionFoldsTheDeltaIntoANewBaseAndKeepsLaterFrames) {
  TempDir dir;
  auto s = deltaState(dir, 10);
  Model model;
  for (int i = 0; i < 50; ++i) {
    Projection p = MakeProjection(fmt::format("sku-{:02}", i), "base");
    s->upsert(p);
    model[p.SKU] = JSONOf(p);
  }
  ASSERT_FALSE(s->rebuild({}));
  std::mt19937 rng(7);
  std::set<std::string> skus;
  for (const auto& [k, v] : model) skus.insert(k);
  int compactions = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string sku = fmt::format("sku-{:02}", rng() % 60);
    skus.insert(sku);
    if (rng() % 4 == 0) {
      ASSERT_FALSE(s->rebuild({del(sku)}));
      model.erase(sku);
    } else {
      const std::string title = fmt::format("v{}", round);
      ASSERT_FALSE(s->rebuild({put(sku, title)}));
      model[sku] = JSONOf(MakeProjection(sku, title));
    }
    if (round % 7 == 0 && s->awaitCompaction()) ++compactions;
    ASSERT_EQ(served(*s, model, skus), model) << "round " << round;
  }
  if (s->awaitCompaction()) ++compactions;
  EXPECT_GT(compactions, 0);
  EXPECT_EQ(onDisk(s->path), model);
  EXPECT_EQ(s->holder().Len(), static_cast<int64_t>(model.size()));
  // The base names the frames it holds.
  auto base = store::ReadSnapshotFile(s->path);
  ASSERT_TRUE(base);
  EXPECT_GT((*base)->DeltaSeq(), 0u);

  // A restart from the pair serves the same and goes on appending.
  s.reset();
  auto again = deltaState(dir, 10);
  auto published = readPublished(again->path, "shop", 1);
  ASSERT_TRUE(published) << published.error().Message();
  again->resume(*std::move(published));
  EXPECT_EQ(served(*again, model, skus), model);
  ASSERT_FALSE(again->rebuild({put("sku-01", "after")}));
  model["sku-01"] = JSONOf(MakeProjection("sku-01", "after"));
  again->awaitCompaction();
  EXPECT_EQ(onDisk(again->path), model);
}

TEST(TenantDeltaTest, AWholeWriteOverALeftDeltaHoldsItsFramesAndRemovesIt) {
  TempDir dir;
  {
    auto s = deltaState(dir, 100);
    s->upsert(MakeProjection("a", "base"));
    ASSERT_FALSE(s->rebuild({}));
    ASSERT_FALSE(s->rebuild({put("a", "delta")}));
  }
  // Started again without the delta, from the source: the stale frame must
  // not apply over the new base.
  auto s = deltaState(dir, 0);
  s->upsert(MakeProjection("a", "source"));
  ASSERT_FALSE(s->rebuild({}));
  struct stat st;
  EXPECT_NE(::stat(s->deltaPath().c_str(), &st), 0);
  EXPECT_EQ(onDisk(s->path)["a"], JSONOf(MakeProjection("a", "source")));
  auto base = store::ReadSnapshotFile(s->path);
  ASSERT_TRUE(base);
  EXPECT_EQ((*base)->DeltaSeq(), 1u);
}

// --- power cuts ---------------------------------------------------------------

// A file seam that passes every operation to the file system and keeps, beside
// it, what a power cut would leave: a file's bytes are durable as of its last
// fsync, a name (made, renamed over, removed) as of its directory's last sync.
// Before each operation (once armed) it records every pair of files the base's
// and the delta's names could hold if the power went then: each name bound to
// what its directory last synced or to any binding made since, and each file
// holding its synced bytes, all it was written, or a few cuts in between (a
// write stopped short, or its blocks claimed but still zeros).
//
// It also fails operations on demand, and holds operations made off the
// test's thread (the compaction's) at chosen points until the test lets them
// go, so that a compaction's steps fall where the test wants them.
class PowerCutOps final : public store::ForwardingFileOps {
 public:
  struct Disk {
    std::optional<std::string> base, delta;  // nullopt: no file under the name
    auto operator<=>(const Disk&) const = default;
  };
  struct Cut {
    std::string before;  // the operation the power went before
    std::vector<Disk> disks;
    std::vector<Model> accepted;  // what a reader may find there
  };

  PowerCutOps(std::string basePath, std::string deltaPath)
      : basePath_(std::move(basePath)), deltaPath_(std::move(deltaPath)) {}

  // From now on, cuts are recorded and the files as they are count as
  // durable; the accepted state is the published one.
  void arm(Model published) {
    std::lock_guard lock(mu_);
    armed_ = true;
    owner_ = std::this_thread::get_id();
    accepted_ = {std::move(published)};
    // What was done before counts as done and durable: descriptors open
    // since are found again by their file's name.
    nodes_.clear();
    bound_.clear();
    synced_.clear();
    pending_.clear();
    fds_.clear();
    for (const std::string& name : {basePath_, deltaPath_}) {
      if (!std::filesystem::exists(name)) continue;
      const int id = newNode(store::testutil::ReadAll(name));
      nodes_[id].durable = nodes_[id].current;
      synced_[name] = id;
      bound_[name] = id;
    }
  }
  // The cuts recorded, the last one after every operation.
  std::vector<Cut> finish() {
    std::lock_guard lock(mu_);
    if (armed_) cuts_.push_back(Cut{"the end", disks(), accepted_});
    armed_ = false;
    return std::move(cuts_);
  }

  // A publish of next begins: until settle, a reader may find it or what
  // was there before.
  void expect(Model next) {
    std::lock_guard lock(mu_);
    accepted_.push_back(std::move(next));
  }
  // The publish returned success: only its state from now on.
  void settle() {
    std::lock_guard lock(mu_);
    accepted_ = {accepted_.back()};
  }

  // Operations off the test's thread whose description starts with each of
  // prefixes in turn wait, each until the next release.
  void hold(std::vector<std::string> prefixes) {
    std::lock_guard lock(gateMu_);
    holds_ = std::move(prefixes);
  }
  void release() {
    std::lock_guard lock(gateMu_);
    ++released_;
    gateCv_.notify_all();
  }
  // Waits until the operation of the next hold is held.
  bool waitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock lock(gateMu_);
    return gateCv_.wait_for(lock, timeout, [&] { return reached_ > released_; });
  }

  // The first times operations whose description starts with prefix fail
  // with EIO, without being done.
  void failNext(std::string prefix, int times) {
    std::lock_guard lock(mu_);
    failPrefix_ = std::move(prefix);
    failTimes_ = times;
  }
  // Every operation from the k-th since arm on fails (nullopt: none).
  void failFrom(std::optional<size_t> k) {
    std::lock_guard lock(mu_);
    failFrom_ = k;
  }
  // Operations since arm.
  size_t count() const {
    std::lock_guard lock(mu_);
    return ops_;
  }

  base::Result<int> Create(const std::string& path, unsigned mode) override {
    Step st = step(fmt::format("create {}", path));
    if (st.fail) return base::Fail(eio("open", path));
    base::Result<int> fd = ForwardingFileOps::Create(path, mode);
    if (fd) bindNew(path, *fd);
    return fd;
  }
  base::Result<int> OpenAppend(const std::string& path, unsigned mode, bool* created) override {
    Step st = step(fmt::format("openappend {}", path));
    if (st.fail) return base::Fail(eio("open", path));
    base::Result<int> fd = ForwardingFileOps::OpenAppend(path, mode, created);
    if (!fd) return fd;
    if (*created) {
      bindNew(path, *fd);
    } else {
      std::lock_guard lock(mu_);
      auto b = bound_.find(path);
      int id = b != bound_.end() ? b->second : -1;
      if (id < 0) {
        ADD_FAILURE() << "opened " << path << ", a file the seam never saw";
        id = newNode(store::testutil::ReadAll(path));
      }
      fds_[*fd] = id;
    }
    return fd;
  }
  base::Result<size_t> WriteSome(int fd, std::string_view path, std::string_view data) override {
    Step st = step(fmt::format("write {}", path));
    if (st.fail) return base::Fail(eio("write", path));
    base::Result<size_t> n = ForwardingFileOps::WriteSome(fd, path, data);
    refresh(fd, false);
    return n;
  }
  base::Result<size_t> WriteGather(int fd, std::string_view path,
                                   std::span<const std::string_view> pieces) override {
    Step st = step(fmt::format("write {}", path));
    if (st.fail) return base::Fail(eio("write", path));
    base::Result<size_t> n = ForwardingFileOps::WriteGather(fd, path, pieces);
    refresh(fd, false);
    return n;
  }
  base::Error Truncate(int fd, std::string_view path, uint64_t size) override {
    Step st = step(fmt::format("truncate {} {}", path, size));
    if (st.fail) return eio("truncate", path);
    base::Error err = ForwardingFileOps::Truncate(fd, path, size);
    refresh(fd, false);
    return err;
  }
  base::Error Fsync(int fd, std::string_view path) override {
    Step st = step(fmt::format("fsync {}", path));
    if (st.fail) return eio("sync", path);
    base::Error err = ForwardingFileOps::Fsync(fd, path);
    if (!err) refresh(fd, true);
    return err;
  }
  base::Error Close(int fd, std::string_view path) override {
    Step st = step(fmt::format("close {}", path));
    // A failed close has released the descriptor all the same.
    base::Error err = ForwardingFileOps::Close(fd, path);
    {
      std::lock_guard lock(mu_);
      fds_.erase(fd);
    }
    return st.fail ? eio("close", path) : err;
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    Step st = step(fmt::format("rename {} {}", from, to));
    if (st.fail) return eio("rename", from);
    base::Error err = ForwardingFileOps::Rename(from, to);
    if (!err) {
      std::lock_guard lock(mu_);
      const int id = bound_.count(from) ? bound_[from] : -1;
      bound_.erase(from);
      bound_[to] = id;
      pending_[from].push_back(-1);
      pending_[to].push_back(id);
    }
    return err;
  }
  base::Error Unlink(const std::string& path) override {
    Step st = step(fmt::format("unlink {}", path));
    if (st.fail) return eio("remove", path);
    base::Error err = ForwardingFileOps::Unlink(path);
    if (!err) {
      std::lock_guard lock(mu_);
      bound_.erase(path);
      pending_[path].push_back(-1);
    }
    return err;
  }
  base::Error SyncDir(const std::string& dir) override {
    Step st = step(fmt::format("syncdir {}", dir));
    if (st.fail) return eio("sync directory", dir);
    base::Error err = ForwardingFileOps::SyncDir(dir);
    if (!err) {
      std::lock_guard lock(mu_);
      for (auto& [name, bindings] : pending_) {
        if (bindings.empty() || name.substr(0, name.rfind('/')) != dir) continue;
        synced_[name] = bindings.back();
        bindings.clear();
      }
    }
    return err;
  }
  base::Error MkdirAll(const std::string& path, unsigned mode) override {
    Step st = step(fmt::format("mkdir {}", path));
    if (st.fail) return eio("mkdir", path);
    return ForwardingFileOps::MkdirAll(path, mode);
  }

 private:
  struct Node {
    std::string durable;  // as of its last fsync
    std::string current;  // as written
  };
  struct Step {
    bool fail = false;
  };

  static base::Error eio(std::string_view op, std::string_view path) {
    return base::Error::Sys(std::string(op), std::string(path), EIO);
  }

  // Waits at a hold, then records the cut before the operation and says
  // whether it fails.
  Step step(std::string what) {
    if (std::this_thread::get_id() != owner_.load()) {
      std::unique_lock lock(gateMu_);
      if (next_ < holds_.size() && what.starts_with(holds_[next_])) {
        const size_t mine = next_++;
        reached_ = mine + 1;
        gateCv_.notify_all();
        gateCv_.wait(lock, [&] { return released_ > mine; });
      }
    }
    std::lock_guard lock(mu_);
    Step st;
    if (armed_) {
      cuts_.push_back(Cut{what, disks(), accepted_});
      if (failFrom_ && ops_ >= *failFrom_) st.fail = true;
      ++ops_;
    }
    if (failTimes_ > 0 && what.starts_with(failPrefix_)) {
      --failTimes_;
      st.fail = true;
    }
    return st;
  }

  int newNode(std::string content) {
    nodes_.push_back(Node{"", std::move(content)});
    return static_cast<int>(nodes_.size()) - 1;
  }
  // A new, empty file under path, open as fd: durable neither in content
  // nor in name.
  void bindNew(const std::string& path, int fd) {
    std::lock_guard lock(mu_);
    const int id = newNode("");
    bound_[path] = id;
    pending_[path].push_back(id);
    fds_[fd] = id;
  }
  // Reads fd's file as it stands into its node; durable too after an fsync.
  void refresh(int fd, bool durable) {
    std::lock_guard lock(mu_);
    auto f = fds_.find(fd);
    if (f == fds_.end()) {
      // Opened before arm: its file is the one under its name then.
      char target[4096];
      const ssize_t len =
          ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), target, sizeof target);
      if (len <= 0) return;
      auto b = bound_.find(std::string(target, static_cast<size_t>(len)));
      if (b == bound_.end()) return;
      f = fds_.emplace(fd, b->second).first;
    }
    Node& n = nodes_[static_cast<size_t>(f->second)];
    n.current = store::testutil::ReadAll(fmt::format("/proc/self/fd/{}", fd));
    if (durable) n.durable = n.current;
  }

  // What a file may hold after a power cut.
  static std::set<std::string> contentsOf(const Node& n) {
    std::set<std::string> out{n.durable, n.current};
    const std::string& c = n.current;
    size_t common = 0;
    while (common < c.size() && common < n.durable.size() && c[common] == n.durable[common]) {
      ++common;
    }
    const size_t end = c.size();
    if (end <= common) return out;
    const size_t mid = common + (end - common) / 2;
    for (size_t len : {common + 1, common + store::frameHeaderSize - 1,
                       common + store::frameHeaderSize, mid, end - 1}) {
      if (len > common && len < end) out.insert(c.substr(0, len));
    }
    for (size_t from : {common, mid}) {
      std::string zeros = c;
      std::fill(zeros.begin() + static_cast<std::ptrdiff_t>(from), zeros.end(), '\0');
      out.insert(std::move(zeros));
    }
    return out;
  }
  // What the file under name may be after a power cut.
  std::set<std::optional<std::string>> possible(const std::string& name) const {
    std::vector<int> bindings;
    auto s = synced_.find(name);
    bindings.push_back(s != synced_.end() ? s->second : -1);
    if (auto p = pending_.find(name); p != pending_.end()) {
      bindings.insert(bindings.end(), p->second.begin(), p->second.end());
    }
    std::set<std::optional<std::string>> out;
    for (int id : bindings) {
      if (id < 0) {
        out.insert(std::nullopt);
        continue;
      }
      for (const std::string& c : contentsOf(nodes_[static_cast<size_t>(id)])) out.insert(c);
    }
    return out;
  }
  std::vector<Disk> disks() const {
    std::vector<Disk> out;
    for (const auto& b : possible(basePath_)) {
      for (const auto& d : possible(deltaPath_)) out.push_back(Disk{b, d});
    }
    return out;
  }

  const std::string basePath_, deltaPath_;
  mutable std::mutex mu_;
  bool armed_ = false;
  std::atomic<std::thread::id> owner_{std::this_thread::get_id()};
  std::vector<Node> nodes_;
  std::map<std::string, int> bound_;                 // name -> node as the system sees it
  std::map<std::string, int> synced_;                // name -> node as last synced (-1: none)
  std::map<std::string, std::vector<int>> pending_;  // bindings since
  std::map<int, int> fds_;                           // descriptor -> node
  std::vector<Cut> cuts_;
  std::vector<Model> accepted_;
  size_t ops_ = 0;
  std::optional<size_t> failFrom_;
  std::string failPrefix_;
  int failTimes_ = 0;

  std::mutex gateMu_;
  std::condition_variable gateCv_;
  std::vector<std::string> holds_;
  size_t next_ = 0;      // the hold the next matching operation waits at
  size_t reached_ = 0;   // holds an operation has reached
  size_t released_ = 0;  // holds let go
};

// How got differs from want, SKU by SKU (a few named): empty when equal.
std::string differences(const Model& got, const Model& want) {
  std::string out;
  int shown = 0;
  auto note = [&](const std::string& sku, std::string_view what) {
    if (shown++ < 6) out += fmt::format("{} {}; ", sku, what);
  };
  for (const auto& [sku, json] : want) {
    auto g = got.find(sku);
    if (g == got.end()) {
      note(sku, "missing");
    } else if (g->second != json) {
      note(sku, "holds " + g->second + " instead of " + json);
    }
  }
  for (const auto& [sku, json] : got) {
    if (!want.contains(sku)) note(sku, "should be gone");
  }
  if (shown > 6) out += fmt::format("and {} more", shown - 6);
  return out;
}

Model applied(Model m, const std::vector<ProjectionUpdate>& batch) {
  for (const ProjectionUpdate& u : batch) {
    if (u.Deleted) {
      m.erase(u.SKU);
    } else {
      m[u.SKU] = JSONOf(u);
    }
  }
  return m;
}

// One tenant written through a PowerCutOps, with the model of its items and
// of what it last published.
struct CutRun {
  TempDir dir;
  PowerCutOps ops{dir.File("shop.bin"), dir.File("shop.delta.bin")};
  std::unique_ptr<TenantState> state;
  Model items;            // what the item map holds
  Model published;        // what the files hold
  bool tolerant = false;  // operations fail: a write may too
  bool free = false;      // compactions are not held: their steps fall where they may

  std::string base() const { return dir.File("shop.bin"); }
  std::string delta() const { return dir.File("shop.delta.bin"); }

  // A new state over the directory (the old one gone first), started from
  // the source items given.
  void open(double deltaMax, const Model& source) {
    state.reset();
    state = newTenantState("shop", catalog::Schema{},
                           store::NewSnapshotHolder(std::chrono::milliseconds(1)), base(), ops,
                           PublishOptions{.deltaMax = deltaMax});
    std::vector<ItemMap::Entry> entries;
    for (const auto& [sku, json] : source) entries.push_back({sku, json});
    state->upsertAll(std::move(entries));
    items = source;
  }
  // A new state resumed from the files.
  void resume(double deltaMax) {
    state.reset();
    state = newTenantState("shop", catalog::Schema{},
                           store::NewSnapshotHolder(std::chrono::milliseconds(1)), base(), ops,
                           PublishOptions{.deltaMax = deltaMax});
    auto p = readPublished(base(), "shop", 1);
    ASSERT_TRUE(p) << p.error().Message();
    state->resume(*std::move(p));
    items = published;
  }
  // A rebuild with batch: a reader may find its state or the one before
  // until it returns.
  void write(const std::vector<ProjectionUpdate>& batch) {
    items = applied(items, batch);
    ops.expect(items);
    base::Error err = state->rebuild(batch);
    if (err) {
      ASSERT_TRUE(tolerant) << err.Message();
      return;
    }
    ops.settle();
    published = items;
  }
  // A rebuild the test makes fail: published stays.
  void failedWrite(const std::vector<ProjectionUpdate>& batch) {
    items = applied(items, batch);
    ASSERT_TRUE(state->rebuild(batch));
  }
  void compacted() {
    const bool ran = state->awaitCompaction();
    if (!tolerant) {
      EXPECT_TRUE(ran);
    }
  }
  void hold(std::vector<std::string> prefixes) {
    if (!free) ops.hold(std::move(prefixes));
  }
  void release() {
    if (!free) ops.release();
  }
  // With operations failing, the compaction may have ended before the hold.
  void waitHeld() {
    if (free) return;
    if (tolerant) {
      (void)ops.waitHeld(std::chrono::milliseconds(200));
    } else {
      ASSERT_TRUE(ops.waitHeld(std::chrono::seconds(20)));
    }
  }
};

Model sourceItems(int n, const std::string& title) {
  Model m;
  for (int i = 0; i < n; ++i) {
    const std::string sku = fmt::format("sku-{:02}", i);
    m[sku] = JSONOf(MakeProjection(sku, title));
  }
  return m;
}

// A publish whose every step a power cut may come before: setup brings the
// directory to where it starts (nothing recorded), publish is recorded.
struct CutScenario {
  const char* name;
  std::function<void(CutRun&)> setup;
  std::function<void(CutRun&)> publish;
};

const std::vector<CutScenario>& cutScenarios() {
  static const std::vector<CutScenario> all = {
      {"the first frame makes the delta file",
       [](CutRun& r) {
         r.open(100, sourceItems(20, "base"));
         r.write({});
       },
       [](CutRun& r) {
         r.write({put("sku-03", "new"), del("sku-04"), put("new-1", "added")});
       }},
      {"the first frame after an open that made the delta file and failed",
       [](CutRun& r) {
         r.open(100, sourceItems(20, "base"));
         r.write({});
       },
       [](CutRun& r) {
         // The file is made, then cutting it to its frames fails: the next
         // write appends to a file whose name no directory sync has made
         // durable yet.
         r.ops.failNext("truncate " + r.delta(), 1);
         r.failedWrite({put("sku-01", "a")});
         r.write({put("sku-02", "b")});
       }},
      {"a frame appended to the delta",
       [](CutRun& r) {
         r.open(100, sourceItems(20, "base"));
         r.write({});
         r.write({put("sku-01", "a")});
         r.write({del("sku-02")});
       },
       [](CutRun& r) {
         r.write({put("sku-01", "b"), put("new-2", "added"), del("sku-05")});
       }},
      {"a frame after a failed append rewrites the delta",
       [](CutRun& r) {
         r.open(100, sourceItems(20, "base"));
         r.write({});
         r.write({put("sku-01", "a")});
         // The frame's sync fails, and so does the one after cutting it off:
         // the file may end in a torn frame.
         r.ops.failNext("fsync " + r.delta(), 2);
         r.failedWrite({put("sku-02", "lost?"), del("sku-03")});
       },
       [](CutRun& r) { r.write({put("sku-04", "c")}); }},
      {"a compaction that leaves no delta, and the frame after it",
       [](CutRun& r) {
         r.open(10, sourceItems(20, "base"));
         r.write({});
       },
       [](CutRun& r) {
         r.hold({"mkdir "});
         r.write({put("sku-01", "x"), put("sku-02", "y"), del("sku-03")});
         r.release();
         r.compacted();
         r.write({put("sku-04", "after")});
       }},
      {"a compaction that keeps the frame written meanwhile",
       [](CutRun& r) {
         r.open(10, sourceItems(20, "base"));
         r.write({});
       },
       [](CutRun& r) {
         r.hold({"mkdir ", "rename " + r.base() + ".tmp"});
         r.write({put("sku-01", "x"), put("sku-02", "y"), del("sku-03")});
         r.release();
         r.waitHeld();
         r.write({put("sku-05", "meanwhile"), del("sku-01")});
         r.release();
         r.compacted();
         if (r.tolerant) return;
         // The new base holds the first frame; the delta only the second.
         auto log = store::ParseDeltaLog(ReadAll(r.delta()), "shop");
         ASSERT_TRUE(log) << log.error().Message();
         ASSERT_EQ(log->frames.size(), 1u);
         EXPECT_EQ(log->frames[0].seq, 2u);
       }},
      {"a whole write over a pair left by a run with a delta",
       [](CutRun& r) {
         r.open(100, sourceItems(20, "base"));
         r.write({});
         r.write({put("sku-01", "a")});
         r.write({del("sku-02"), put("new-1", "b")});
         r.open(0, sourceItems(5, "source"));
       },
       [](CutRun& r) { r.write({}); }},
      {"the first frame after resuming a base whose delta it already holds",
       [](CutRun& r) {
         r.open(10, sourceItems(20, "base"));
         r.write({});
         // The compaction's removal of the delta fails: every frame left
         // is in the new base.
         r.ops.failNext("unlink " + r.delta(), 1);
         r.write({put("sku-01", "x"), put("sku-02", "y"), del("sku-03")});
         r.compacted();
         r.resume(10);
       },
       [](CutRun& r) { r.write({put("sku-06", "resumed")}); }},
  };
  return all;
}

// Writes disk into dir as the tenant's two files.
void place(const TempDir& dir, const PowerCutOps::Disk& disk) {
  if (disk.base) store::testutil::WriteFileBytes(dir.File("shop.bin"), *disk.base);
  if (disk.delta) store::testutil::WriteFileBytes(dir.File("shop.delta.bin"), *disk.delta);
}

// One state a power cut can leave, checked as the next start meets it: it
// reads as consumers read the pair (found: what it serves); resumed from, it
// is served as it is and the next write publishes over it, a frame or (with
// no delta) a whole file; and a start from the source without the delta
// publishes the source alone.
void checkCut(const PowerCutOps::Disk& disk, Model& found) {
  ASSERT_TRUE(disk.base) << "no base";
  {
    TempDir dir;
    place(dir, disk);
    auto pair = store::ReadSnapshotPair(dir.File("shop.bin"));
    ASSERT_TRUE(pair) << pair.error().Message();
    found = contents(**pair);

    auto s = deltaState(dir, 50);
    auto published = readPublished(s->path, "shop", 1);
    ASSERT_TRUE(published) << published.error().Message();
    s->resume(*std::move(published));
    EXPECT_EQ(differences(contents(*s->holder().Pin()), found), "") << "resumed";
    ASSERT_FALSE(s->rebuild({put("zz-next", "next")}));
    Model next = found;
    next["zz-next"] = JSONOf(MakeProjection("zz-next", "next"));
    s->awaitCompaction();
    EXPECT_EQ(differences(contents(*s->holder().Pin()), next), "") << "served after a write";
    EXPECT_EQ(differences(onDisk(s->path), next), "") << "on disk after a write";
  }
  {
    // Resumed without a delta: the next write is a whole one over the pair.
    TempDir dir;
    place(dir, disk);
    auto s = deltaState(dir, 0);
    auto published = readPublished(s->path, "shop", 1);
    ASSERT_TRUE(published) << published.error().Message();
    s->resume(*std::move(published));
    ASSERT_FALSE(s->rebuild({put("zz-next", "next")}));
    Model next = found;
    next["zz-next"] = JSONOf(MakeProjection("zz-next", "next"));
    EXPECT_EQ(differences(onDisk(s->path), next), "") << "on disk after a whole write";
    EXPECT_FALSE(std::filesystem::exists(s->deltaPath()));
  }
  TempDir dir;
  place(dir, disk);
  auto s = deltaState(dir, 0);
  s->upsert(MakeProjection("src", "source"));
  ASSERT_FALSE(s->rebuild({}));
  EXPECT_EQ(onDisk(s->path), (Model{{"src", JSONOf(MakeProjection("src", "source"))}}));
  EXPECT_FALSE(std::filesystem::exists(s->deltaPath()));
}

// A power cut before any step of a publish (a frame appended, the delta
// written anew, a compaction's new base and the delta it leaves, a whole
// write over a left delta) leaves files that read as the state before the
// publish or after it, and during a compaction as the state served: never a
// mix, never an error. A start over them serves that state and goes on.
TEST(TenantDeltaCrashTest, APowerCutAtAnyStepLeavesTheStateBeforeOrAfter) {
  for (const CutScenario& sc : cutScenarios()) {
    SCOPED_TRACE(sc.name);
    CutRun r;
    ASSERT_NO_FATAL_FAILURE(sc.setup(r));
    r.ops.arm(r.published);
    ASSERT_NO_FATAL_FAILURE(sc.publish(r));
    r.state->awaitCompaction();
    const std::vector<PowerCutOps::Cut> cuts = r.ops.finish();
    ASSERT_GE(cuts.size(), 3u);  // a write and a sync at least, and the end
    EXPECT_EQ(differences(onDisk(r.base()), r.published), "");
    // Each state checked once, and against what every cut that may leave
    // it accepts.
    std::map<PowerCutOps::Disk, std::vector<const PowerCutOps::Cut*>> states;
    for (const PowerCutOps::Cut& c : cuts) {
      for (const PowerCutOps::Disk& d : c.disks) states[d].push_back(&c);
    }
    for (const auto& [disk, where] : states) {
      SCOPED_TRACE("power cut first seen before " + where.front()->before);
      Model found;
      ASSERT_NO_FATAL_FAILURE(checkCut(disk, found));
      for (const PowerCutOps::Cut* c : where) {
        if (std::find(c->accepted.begin(), c->accepted.end(), found) != c->accepted.end()) {
          continue;
        }
        std::string why;
        for (const Model& m : c->accepted)
          why += "\n  against one accepted: " + differences(found, m);
        ADD_FAILURE() << "a power cut before " << c->before << " leaves a state no publish made"
                      << why;
        break;
      }
    }
  }
}

// The same publishes with every operation failing from the k-th on, for
// each k: whatever was left half done, once the file system works again
// the next write publishes every change made, served and on disk alike,
// and a restart from the files serves the same.
TEST(TenantDeltaCrashTest, OperationsFailingFromAnyStepOnAreMadeGoodByTheNextWrite) {
  for (const CutScenario& sc : cutScenarios()) {
    size_t steps = 0;
    {
      CutRun r;
      ASSERT_NO_FATAL_FAILURE(sc.setup(r));
      r.ops.arm(r.published);
      ASSERT_NO_FATAL_FAILURE(sc.publish(r));
      r.state->awaitCompaction();
      steps = r.ops.count();
    }
    for (size_t k = 0; k < 2 * steps; ++k) {
      // Each k twice: compactions held where the scenario holds them, and
      // free to interleave with the writes.
      const bool free = k >= steps;
      SCOPED_TRACE(fmt::format("{}: failing from step {} of {}{}", sc.name, k % steps, steps,
                               free ? ", compactions free" : ""));
      CutRun r;
      ASSERT_NO_FATAL_FAILURE(sc.setup(r));
      r.tolerant = true;
      r.free = free;
      r.ops.arm(r.published);
      r.ops.failFrom(k % steps);
      ASSERT_NO_FATAL_FAILURE(sc.publish(r));
      r.state->awaitCompaction();
      r.ops.failFrom(std::nullopt);
      r.ops.failNext("", 0);
      const Model want = applied(r.items, {put("zz-heal", "healed")});
      ASSERT_FALSE(r.state->rebuild({put("zz-heal", "healed")}));
      r.state->awaitCompaction();
      EXPECT_EQ(differences(contents(*r.state->holder().Pin()), want), "") << "served";
      EXPECT_EQ(differences(onDisk(r.base()), want), "") << "on disk";
      r.state.reset();
      auto again = deltaState(r.dir, 10);
      auto published = readPublished(again->path, "shop", 1);
      ASSERT_TRUE(published) << published.error().Message();
      again->resume(*std::move(published));
      EXPECT_EQ(differences(contents(*again->holder().Pin()), want), "") << "resumed";
    }
  }
}

// --- readers beside publishes and compactions ----------------------------------

// A catalog whose state v sets every SKU to version v, but for a fixed set
// each deleted at a version of its own and never stored again. Written with
// a small bound, so that nearly every publish starts a compaction or lands
// beside one, and served with a drain grace of a millisecond, so that
// displaced views are reclaimed under the readers. Eight readers (more
// threads than cores) look SKUs up and pin the view: a pinned view shows
// one state throughout (its walk and its lookups alike), a deleted SKU stays
// deleted, and no reader ever sees a version go back.
TEST(TenantDeltaConcurrencyTest, ReadersSeeOneStateAtATimeThroughCompactions) {
  constexpr int skus = 64;
  constexpr int versions = 400;
  const auto skuOf = [](int i) { return fmt::format("sku-{:03}", i); };
  // Every eighth SKU is deleted at a version of its own.
  const auto deletedAt = [](int i) { return i % 8 == 3 ? 10 + 2 * i : versions + 1; };
  const auto version = [](const Projection& p) { return std::stoi(p.Title.substr(1)); };

  TempDir dir;
  auto s = newTenantState(
      "shop", catalog::Schema{}, store::NewSnapshotHolder(std::chrono::milliseconds(1)),
      dir.File("shop.bin"), store::RealFileOps(), PublishOptions{.deltaMax = 5});
  for (int i = 0; i < skus; ++i) s->upsert(MakeProjection(skuOf(i), "v0"));
  ASSERT_FALSE(s->rebuild({}));

  std::atomic<bool> done{false};
  std::mutex failMu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failMu);
    if (failures.size() < 10) failures.push_back(std::move(what));
  };
  std::atomic<uint64_t> pins{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<int> last(skus, 0);  // the newest version seen of each SKU
      std::vector<bool> gone(skus, false);
      int lastPinned = 0;
      while (!done.load()) {
        if (rng() % 4 != 0) {
          const int i = static_cast<int>(rng() % skus);
          std::optional<Projection> p = s->holder().Get(skuOf(i));
          if (!p) {
            if (deletedAt(i) > versions) fail(fmt::format("{} missing", skuOf(i)));
            gone[static_cast<size_t>(i)] = true;
            continue;
          }
          const int v = version(*p);
          if (gone[static_cast<size_t>(i)]) fail(fmt::format("{} back at v{}", skuOf(i), v));
          if (v < last[static_cast<size_t>(i)] || v >= deletedAt(i)) {
            fail(fmt::format("{} at v{} after v{}", skuOf(i), v, last[static_cast<size_t>(i)]));
          }
          last[static_cast<size_t>(i)] = v;
          continue;
        }
        std::shared_ptr<const store::SnapshotReader> pin = s->holder().Pin();
        pins.fetch_add(1, std::memory_order_relaxed);
        int v = -1;
        int64_t walked = 0;
        pin->Merged([&](const char*, std::string_view json) {
          ++walked;
          auto p = catalog::DecodeProjection(json);
          if (!p) {
            fail("a text that does not decode");
            return false;
          }
          if (v < 0) v = version(*p);
          if (version(*p) != v)
            fail(fmt::format("{} at v{} in a view of v{}", p->SKU, version(*p), v));
          return true;
        });
        int live = 0;
        for (int i = 0; i < skus; ++i) {
          std::optional<Projection> p = pin->Get(skuOf(i));
          if (deletedAt(i) > v) {
            ++live;
            if (!p || version(*p) != v) fail(fmt::format("{} not at v{} in its view", skuOf(i), v));
          } else if (p) {
            fail(fmt::format("{} deleted at v{} but in a view of v{}", skuOf(i), deletedAt(i), v));
          }
        }
        if (walked != live || pin->Len() != live) {
          fail(fmt::format("a view of v{} walks {} and counts {}, not {}", v, walked, pin->Len(),
                           live));
        }
        if (v < lastPinned) fail(fmt::format("pinned v{} after v{}", v, lastPinned));
        lastPinned = v;
      }
    });
  }

  for (int v = 1; v <= versions; ++v) {
    std::vector<ProjectionUpdate> batch;
    for (int i = 0; i < skus; ++i) {
      if (deletedAt(i) == v) {
        batch.push_back(del(skuOf(i)));
      } else if (deletedAt(i) > v) {
        batch.push_back(put(skuOf(i), fmt::format("v{}", v)));
      }
    }
    base::Error err = s->rebuild(batch);
    ASSERT_FALSE(err) << err.Message();
    // Readers busy on every core can starve the compactor: let one end
    // now and then, so that many run.
    if (v % 10 == 0) s->awaitCompaction();
  }
  s->awaitCompaction();
  done = true;
  for (std::thread& th : readers) th.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(pins.load(), 0u);

  TenantSample sample;
  s->metrics.Read(sample);
  EXPECT_GE(sample.compactions, static_cast<uint64_t>(versions / 10));
  EXPECT_EQ(sample.compactionFailures, 0u);
  Model want;
  for (int i = 0; i < skus; ++i) {
    if (deletedAt(i) > versions)
      want[skuOf(i)] = JSONOf(MakeProjection(skuOf(i), fmt::format("v{}", versions)));
  }
  EXPECT_EQ(differences(contents(*s->holder().Pin()), want), "");
  EXPECT_EQ(differences(onDisk(s->path), want), "");
}

}  // namespace
}  // namespace vessand
