// Publication under failure: every file operation of a write can fail, and
// none of those failures may leave a temporary file behind, touch the
// published snapshot or disturb a reader that has it mapped.
#include "store/file_ops.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/format.h"
#include "store/testutil.h"

namespace catalog {
namespace {

using testutil::JSONOf;
using testutil::MakeProjection;
using testutil::ReadAll;
using testutil::TempDir;

enum class Op { None, Write1, Write2, Write3, Fsync, Close, Rename, Create, Mkdir };

// The real operations, except that the chosen one fails with errnum; writes
// may also be cut short or interrupted to exercise the retry loop.
class FaultyOps final : public FileOps {
 public:
  Op failAt = Op::None;
  int errnum = ENOSPC;
  size_t maxChunk = 0;  // cap on bytes per write; 0 = none
  bool interruptFirst = false;  // every write first fails with EINTR once
  int writes = 0;
  int closes = 0;

  base::Result<int> Create(const std::string& path, unsigned mode) override {
    if (failAt == Op::Create) return base::Fail(base::Error::Sys("open", path, errnum));
    return RealFileOps().Create(path, mode);
  }
  base::Result<size_t> WriteSome(int fd, std::string_view path, std::string_view data) override {
    if (interruptFirst && !interrupted) {
      interrupted = true;
      return base::Fail(base::Error::Sys("write", path, EINTR));
    }
    interrupted = false;
    ++writes;
    if ((failAt == Op::Write1 && writes == 1) || (failAt == Op::Write2 && writes == 2) ||
        (failAt == Op::Write3 && writes >= 3)) {
      return base::Fail(base::Error::Sys("write", path, errnum));
    }
    if (maxChunk) data = data.substr(0, maxChunk);
    return RealFileOps().WriteSome(fd, path, data);
  }
  base::Error Fsync(int fd, std::string_view path) override {
    if (failAt == Op::Fsync) return base::Error::Sys("sync", path, errnum);
    return RealFileOps().Fsync(fd, path);
  }
  base::Error Close(int fd, std::string_view path) override {
    ++closes;
    base::Error err = RealFileOps().Close(fd, path);
    if (failAt == Op::Close) return base::Error::Sys("close", path, errnum);
    return err;
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    if (failAt == Op::Rename) return base::Error::Sys("rename", from + " " + to, errnum);
    return RealFileOps().Rename(from, to);
  }
  base::Error Unlink(const std::string& path) override { return RealFileOps().Unlink(path); }
  base::Error MkdirAll(const std::string& path, unsigned mode) override {
    if (failAt == Op::Mkdir) return base::Error::Sys("mkdir", path, errnum);
    return RealFileOps().MkdirAll(path, mode);
  }

 private:
  bool interrupted = false;
};

// Encoded projections in a vector, visited in its order.
class ListedProjections final : public OrderedProjections {
 public:
  void Add(const Projection& p) {
    items.emplace_back(p.SKU, JSONOf(p));
    bytes += items.back().second.size();
  }
  size_t Count() const override { return items.size() + extraCount; }
  size_t BlobBytes() const override { return bytes; }
  void ForEach(const std::function<void(std::string_view, std::string_view)>& visit) const override {
    for (const auto& [sku, json] : items) visit(sku, json);
  }
  std::vector<std::pair<std::string, std::string>> items;
  size_t bytes = 0;
  size_t extraCount = 0;  // to make Count lie
};

enum class Writer { Buffered, Ordered };

base::Result<std::string> writeWith(FileOps& ops, const std::string& dir, int n, const char* title,
                                    Writer kind = Writer::Buffered) {
  if (kind == Writer::Ordered) {
    ListedProjections items;
    for (int i = 0; i < n; ++i) items.Add(MakeProjection(fmt::format("S{:04d}", i), title));
    return WriteOrderedSnapshot(ops, "t", items, dir, "t.bin");
  }
  SnapshotWriter w(ops);
  w.WithTenant("t");
  for (int i = 0; i < n; ++i) {
    EXPECT_FALSE(w.Append(MakeProjection(fmt::format("S{:04d}", i), title)));
  }
  return w.Write(dir, "t.bin");
}

TEST(SnapshotPublish, AFailedStepLeavesThePreviousSnapshotServing) {
  struct Case {
    const char* name;
    Op op;
    std::string message;  // after the temporary path
  };
  const Case cases[] = {
      {"header write", Op::Write1, "write "},
      {"blob write", Op::Write2, "write "},
      {"record write", Op::Write3, "write "},
      {"fsync", Op::Fsync, "sync "},
      {"close", Op::Close, "close "},
      {"rename", Op::Rename, "rename "},
      {"create", Op::Create, "open "},
  };
  for (const auto& [c, kind] : [&] {
         std::vector<std::pair<Case, Writer>> all;
         for (const Case& c : cases) {
           for (Writer k : {Writer::Buffered, Writer::Ordered}) all.emplace_back(c, k);
         }
         return all;
       }()) {
    SCOPED_TRACE(std::string(c.name) + (kind == Writer::Ordered ? " (ordered writer)" : ""));
    TempDir dir;
    base::Result<std::string> old = writeWith(RealFileOps(), dir.path(), 50, "old");
    ASSERT_TRUE(old);
    const std::string oldBytes = ReadAll(*old);
    base::Result<std::unique_ptr<SnapshotReader>> mapped = ReadSnapshotFile(*old);
    ASSERT_TRUE(mapped);

    FaultyOps ops;
    ops.failAt = c.op;
    base::Result<std::string> path = writeWith(ops, dir.path(), 80, "new", kind);
    ASSERT_FALSE(path);
    EXPECT_TRUE(base::IsErrno(path.error(), ENOSPC)) << path.error().Message();
    EXPECT_EQ(path.error().Message().substr(0, c.message.size()), c.message);
    EXPECT_FALSE(std::filesystem::exists(*old + ".tmp"));
    EXPECT_EQ(ReadAll(*old), oldBytes);
    // The descriptor is closed exactly once, whichever step failed.
    EXPECT_EQ(ops.closes, c.op == Op::Create ? 0 : 1);

    ASSERT_TRUE((*mapped)->Get("S0042"));
    EXPECT_EQ((*mapped)->Get("S0042")->Title, "old");
    EXPECT_FALSE((*mapped)->Get("S0060"));
    base::Result<std::unique_ptr<SnapshotReader>> reopened = ReadSnapshotFile(*old);
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->Len(), 50);
  }
}

TEST(SnapshotPublish, DirectoryFailureCreatesNothing) {
  TempDir dir;
  FaultyOps ops;
  ops.failAt = Op::Mkdir;
  base::Result<std::string> path = writeWith(ops, dir.file("sub"), 1, "x");
  ASSERT_FALSE(path);
  EXPECT_TRUE(base::IsErrno(path.error(), ENOSPC));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SnapshotPublish, ShortAndInterruptedWritesStillWriteEverything) {
  TempDir a, b;
  base::Result<std::string> want = writeWith(RealFileOps(), a.path(), 40, "same");
  ASSERT_TRUE(want);
  FaultyOps ops;
  ops.maxChunk = 7;
  ops.interruptFirst = true;
  base::Result<std::string> got = writeWith(ops, b.path(), 40, "same");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(ReadAll(*got), ReadAll(*want));
  EXPECT_GT(ops.writes, 3);
}

TEST(OrderedSnapshot, GivesTheBufferedWritersBytes) {
  const struct {
    const char* name;
    int n;
    bool choppy;  // 7-byte writes, each interrupted once first
  } cases[] = {
      {"empty", 0, false},
      {"one", 1, false},
      {"more than one gathered write", 2500, false},
      {"short and interrupted writes", 300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir a, b;
    base::Result<std::string> want = writeWith(RealFileOps(), a.path(), c.n, "same");
    ASSERT_TRUE(want);
    FaultyOps ops;
    if (c.choppy) {
      ops.maxChunk = 7;
      ops.interruptFirst = true;
    }
    base::Result<std::string> got = writeWith(c.choppy ? static_cast<FileOps&>(ops) : RealFileOps(), b.path(), c.n,
                                              "same", Writer::Ordered);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ReadAll(*got), ReadAll(*want));
  }
}

TEST(OrderedSnapshot, KeysAtTheLimitAndBeyond) {
  TempDir dir;
  ListedProjections items;
  items.Add(MakeProjection(std::string(32, 'k'), "widest"));
  base::Result<std::string> ok = WriteOrderedSnapshot(RealFileOps(), "t", items, dir.path(), "t.bin");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ReadSnapshotFile(*ok))->Get(std::string(32, 'k'))->Title, "widest");

  items.Add(MakeProjection(std::string(33, 'l'), "too wide"));
  base::Result<std::string> bad = WriteOrderedSnapshot(RealFileOps(), "t", items, dir.path(), "t.bin");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrSKUTooLong));
  EXPECT_FALSE(std::filesystem::exists(*ok + ".tmp"));
  EXPECT_EQ((*ReadSnapshotFile(*ok))->Len(), 1);
}

TEST(OrderedSnapshot, ItemsThatBreakTheirPromiseFailWithoutPublishing) {
  const struct {
    const char* name;
    std::vector<std::string> skus;
    size_t extraCount;
    const char* message;
  } cases[] = {
      {"out of order", {"b", "a"}, 0, "catalog: snapshot items out of SKU order at \"a\""},
      {"fewer than counted", {"a"}, 1, "catalog: snapshot items disagree with their count or size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ListedProjections items;
    for (const std::string& sku : c.skus) items.Add(MakeProjection(sku, "x"));
    items.extraCount = c.extraCount;
    base::Result<std::string> got = WriteOrderedSnapshot(RealFileOps(), "t", items, dir.path(), "t.bin");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.message)) << got.error().Message();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// Whatever already sits under the temporary name is removed, never written
// through: a planted symlink must not carry the snapshot's bytes to its
// target, nor truncate the published file it points at.
TEST(SnapshotPublish, StaleEntriesUnderTheTemporaryNameAreReplacedNotFollowed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> plant;
  };
  const Case cases[] = {
      {"stale regular file", [](const TempDir& d) { testutil::WriteFileBytes(d.file("t.bin.tmp"), "stale"); }},
      {"symlink to another file", [](const TempDir& d) { fs::create_symlink("victim", d.file("t.bin.tmp")); }},
      {"symlink to the published file", [](const TempDir& d) { fs::create_symlink("t.bin", d.file("t.bin.tmp")); }},
      {"dangling symlink", [](const TempDir& d) { fs::create_symlink("nowhere", d.file("t.bin.tmp")); }},
      {"hard link to another file", [](const TempDir& d) { fs::create_hard_link(d.file("victim"), d.file("t.bin.tmp")); }},
  };
  for (const Case& c : cases) {
    for (Writer kind : {Writer::Buffered, Writer::Ordered}) {
      SCOPED_TRACE(std::string(c.name) + (kind == Writer::Ordered ? " (ordered writer)" : ""));
      TempDir dir;
      testutil::WriteFileBytes(dir.file("victim"), "victim");
      ASSERT_TRUE(writeWith(RealFileOps(), dir.path(), 3, "old"));
      c.plant(dir);

      base::Result<std::string> path = writeWith(RealFileOps(), dir.path(), 5, "new", kind);
      ASSERT_TRUE(path) << path.error().Message();
      EXPECT_EQ(ReadAll(dir.file("victim")), "victim");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*path)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(*path + ".tmp")));
      base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(*path);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)->Len(), 5);
    }
  }
}

TEST(SnapshotPublish, ADirectoryUnderTheTemporaryNameIsNamedInTheError) {
  for (Writer kind : {Writer::Buffered, Writer::Ordered}) {
    TempDir dir;
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("t.bin.tmp")));
    base::Result<std::string> path = writeWith(RealFileOps(), dir.path(), 1, "x", kind);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Message(),
              "catalog: temporary path " + dir.file("t.bin.tmp") + " is a directory; remove it");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("t.bin.tmp")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("t.bin")));
  }
}

TEST(SnapshotPublish, AWriteThatMakesNoProgressFails) {
  class Stuck final : public FileOps {
   public:
    base::Result<int> Create(const std::string&, unsigned) override { return 99; }
    base::Result<size_t> WriteSome(int, std::string_view, std::string_view) override { return 0; }
    base::Error Fsync(int, std::string_view) override { return {}; }
    base::Error Close(int, std::string_view) override { return {}; }
    base::Error Rename(const std::string&, const std::string&) override { return {}; }
    base::Error Unlink(const std::string&) override { return {}; }
    base::Error MkdirAll(const std::string&, unsigned) override { return {}; }
  } stuck;
  base::Error err = WriteFull(stuck, 99, "f", "data");
  EXPECT_TRUE(base::IsErrno(err, EIO));
  EXPECT_FALSE(WriteFull(stuck, 99, "f", ""));
}

TEST(FileOps, MkdirAllMakesParentsAndAcceptsExisting) {
  TempDir dir;
  const std::string deep = dir.file("a/b/c");
  EXPECT_FALSE(RealFileOps().MkdirAll(deep, 0755));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_FALSE(RealFileOps().MkdirAll(deep + "/", 0755));
  testutil::WriteFileBytes(dir.file("file"), "x");
  EXPECT_TRUE(RealFileOps().MkdirAll(dir.file("file/sub"), 0755));
}

TEST(FileOps, JoinCleanIsLexical) {
  struct Case {
    const char *dir, *name, *want;
  };
  const Case cases[] = {
      {"out", "t.bin", "out/t.bin"},
      {"out/", "t.bin", "out/t.bin"},
      {"./out//x/..", "t.bin", "out/t.bin"},
      {"/", "t.bin", "/t.bin"},
      {"/..", "t.bin", "/t.bin"},
      {"..", "t.bin", "../t.bin"},
      {"../..", "../t.bin", "../../../t.bin"},
      {"", "t.bin", "t.bin"},
      {"out", "", "out"},
      {"", "", "."},
      {"a", "..", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinClean(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

}  // namespace
}  // namespace catalog
