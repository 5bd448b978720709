// The writers: the file they publish, byte for byte, and publication under
// failure: every file operation of a write can fail, and none of those
// failures may leave a temporary file behind, touch the published snapshot
// or disturb a reader that has it mapped.
#include "store/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "store/file_ops.h"
#include "store/reader.h"
#include "store/testutil.h"

namespace store {
namespace {

using catalog::Projection;
using testutil::HeaderOf;
using testutil::JSONOf;
using testutil::MakeProjection;
using testutil::PaddedSKU;
using testutil::ReadAll;
using testutil::RecordOf;
using testutil::TempDir;
using testutil::WrittenSnapshot;

// --- format, byte for byte ----------------------------------------------------

TEST(SnapshotFormat, EmptyWriterWritesHeaderOnly) {
  TempDir dir;
  std::string f = WrittenSnapshot(dir, "", {});
  ASSERT_EQ(f.size(), 72u);
  const Header h = HeaderOf(f);
  EXPECT_EQ(h.magic, snapshotMagic);
  EXPECT_EQ(h.version, 2u);
  EXPECT_EQ(h.reserved, 0u);
  EXPECT_EQ(h.count, 0u);
  EXPECT_EQ(h.blobStart, 72u);
  EXPECT_EQ(h.recordStart, 72u);
  EXPECT_EQ(h.Tenant, "");  // all 32 bytes zero
}

TEST(SnapshotFormat, OneRecordFileLayout) {
  TempDir dir;
  Projection p = MakeProjection("SKU-1", "Lamp");
  const std::string json = JSONOf(p);
  const size_t L = json.size();
  std::string f = WrittenSnapshot(dir, "acme", {p});

  ASSERT_EQ(f.size(), 72 + L + 44);
  const Header h = HeaderOf(f);
  EXPECT_EQ(h.count, 1u);
  EXPECT_EQ(h.recordStart, 72 + L);
  EXPECT_EQ(h.Tenant, "acme");  // the rest of the field zero
  EXPECT_EQ(f.substr(headerSize, L), json);
  const snapshotRecord rec = RecordOf(f, 0);
  EXPECT_EQ(rec.SKU, PaddedSKU("SKU-1"));
  EXPECT_EQ(rec.BlobOffset, 72u);
  EXPECT_EQ(rec.BlobLength, L);
}

TEST(SnapshotFormat, BlobsKeepAppendOrderRecordsAreSortedBySKU) {
  TempDir dir;
  const std::vector<Projection> ps = {MakeProjection("b"), MakeProjection("a"),
                                      MakeProjection("ab")};
  const std::string jb = JSONOf(ps[0]), ja = JSONOf(ps[1]), jab = JSONOf(ps[2]);
  std::string f = WrittenSnapshot(dir, "t", ps);

  const size_t blobBytes = jb.size() + ja.size() + jab.size();
  ASSERT_EQ(f.size(), 72 + blobBytes + 3 * 44);
  EXPECT_EQ(f.substr(headerSize, blobBytes), jb + ja + jab);

  struct Want {
    const char* sku;
    uint64_t off;
    uint32_t len;
  };
  const Want want[] = {
      {"a", 72 + jb.size(), static_cast<uint32_t>(ja.size())},
      {"ab", 72 + jb.size() + ja.size(), static_cast<uint32_t>(jab.size())},
      {"b", 72, static_cast<uint32_t>(jb.size())},
  };
  for (size_t i = 0; i < 3; ++i) {
    const snapshotRecord rec = RecordOf(f, i);
    EXPECT_EQ(rec.SKU, PaddedSKU(want[i].sku)) << i;
    EXPECT_EQ(rec.BlobOffset, want[i].off) << i;
    EXPECT_EQ(rec.BlobLength, want[i].len) << i;
  }
}

TEST(SnapshotFormat, AppendEncodedWritesTheSameFileAsAppend) {
  TempDir a, b;
  const std::vector<Projection> ps = {MakeProjection("z"), MakeProjection("m"),
                                      MakeProjection("a")};
  std::string viaAppend = WrittenSnapshot(a, "t", ps);

  SnapshotWriter w = NewSnapshotWriter().WithTenant("t");
  w.Reserve(1024, ps.size());
  for (const Projection& p : ps) ASSERT_FALSE(w.AppendEncoded(p.SKU, JSONOf(p)));
  base::Result<std::string> path = w.Write(b.Path(), "t.bin");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(ReadAll(*path), viaAppend);
}

// The buffers grow past their first mapping (and past a huge page) while
// appending without Reserve, and the unsorted appends are laid out anew: the
// file must still be the one a reserved, in-order writer produces.
TEST(SnapshotFormat, GrowingAndSortingBuffersKeepTheFileExact) {
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 3000; ++i) {
    items.emplace_back(fmt::format("S{:05d}", (i * 7919) % 3000),
                       std::string(1000 + i % 7, 'a' + i % 26));
  }
  TempDir a, b;
  SnapshotWriter grown = NewSnapshotWriter().WithTenant("t");
  for (const auto& [sku, json] : items) ASSERT_FALSE(grown.AppendEncoded(sku, json));
  base::Result<std::string> pa = grown.Write(a.Path(), "t.bin");
  ASSERT_TRUE(pa) << pa.error().Message();
  const std::string f = ReadAll(*pa);

  // Same blobs in the same order; records by hand, in key order.
  std::string blobs;
  std::vector<std::pair<std::string, std::string>> recs;
  for (const auto& [sku, json] : items) {
    recs.emplace_back(sku, testutil::RecordBytes(sku, 72 + blobs.size(), json.size()));
    blobs += json;
  }
  std::sort(recs.begin(), recs.end());
  ASSERT_EQ(f.size(), 72 + blobs.size() + recs.size() * 44);
  EXPECT_EQ(HeaderOf(f).count, items.size());
  EXPECT_TRUE(f.compare(headerSize, blobs.size(), blobs) == 0);
  for (size_t i = 0; i < recs.size(); ++i) {
    ASSERT_EQ(f.substr(headerSize + blobs.size() + i * recordSize, recordSize), recs[i].second)
        << i;
  }

  std::sort(items.begin(), items.end());
  SnapshotWriter reserved = NewSnapshotWriter().WithTenant("t");
  reserved.Reserve(blobs.size(), items.size());
  for (const auto& [sku, json] : items) ASSERT_FALSE(reserved.AppendEncoded(sku, json));
  base::Result<std::string> pb = reserved.Write(b.Path(), "t.bin");
  ASSERT_TRUE(pb) << pb.error().Message();
  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(*pb);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Len(), 3000);
}

// Equal SKUs keep their append order, so the file does not depend on how
// the sort treats ties.
TEST(SnapshotFormat, EqualSKUsKeepAppendOrder) {
  TempDir dir;
  SnapshotWriter w = NewSnapshotWriter();
  ASSERT_FALSE(w.AppendEncoded("b", "1"));
  ASSERT_FALSE(w.AppendEncoded("a", "22"));
  ASSERT_FALSE(w.AppendEncoded("b", "333"));
  ASSERT_FALSE(w.AppendEncoded("a", "4444"));
  base::Result<std::string> path = w.Write(dir.Path(), "t.bin");
  ASSERT_TRUE(path);
  const std::string f = ReadAll(*path);
  const uint32_t lens[] = {2, 4, 1, 3};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(RecordOf(f, i).BlobLength, lens[i]) << i;
}

TEST(SnapshotFormat, SKULengthLimits) {
  const std::string sku32(32, 'x'), sku33(33, 'x');
  TempDir dir;
  SnapshotWriter w = NewSnapshotWriter();
  ASSERT_FALSE(w.Append(MakeProjection(sku32)));
  ASSERT_FALSE(w.Append(MakeProjection("")));

  // A refused SKU leaves the writer as it was, by either append.
  base::Error err = w.Append(MakeProjection(sku33));
  EXPECT_TRUE(base::Is(err, ErrSKUTooLong));
  EXPECT_EQ(err.Message(), "catalog: SKU longer than 32 bytes");
  EXPECT_TRUE(base::Is(w.AppendEncoded(sku33, "{}"), ErrSKUTooLong));
  // A zero byte anywhere is refused the same way: "Z\0" would be stored as
  // a second "Z", which no lookup of "Z\0" finds.
  for (std::string_view sku :
       {std::string_view("Z\0", 2), std::string_view("\0", 1), std::string_view("A\0B", 3)}) {
    err = w.Append(MakeProjection(std::string(sku)));
    EXPECT_TRUE(base::Is(err, ErrSKUZeroByte)) << err.Message();
    EXPECT_EQ(err.Message(), "catalog: SKU holds a zero byte");
    EXPECT_TRUE(base::Is(w.AppendEncoded(sku, "{}"), ErrSKUZeroByte));
  }
  EXPECT_EQ(w.Count(), 2u);

  base::Result<std::string> path = w.Write(dir.Path(), "t.bin");
  ASSERT_TRUE(path) << path.error().Message();
  std::string f = ReadAll(*path);
  const size_t blobBytes = HeaderOf(f).recordStart - 72;
  EXPECT_EQ(f.size(), 72 + blobBytes + 2 * 44);
  // The empty SKU is an all-zero field and sorts first; 32 bytes fill the field.
  EXPECT_EQ(RecordOf(f, 0).SKU, std::string(32, '\0'));
  EXPECT_EQ(RecordOf(f, 1).SKU, sku32);
}

TEST(SnapshotFormat, TenantLengthLimits) {
  TempDir dir;
  const std::string t32(32, 'T');
  std::string f = WrittenSnapshot(dir, t32, {});
  EXPECT_EQ(HeaderOf(f).Tenant, t32);

  // Refused before anything touches the disk.
  const std::string sub = dir.File("not-created");
  SnapshotWriter w = NewSnapshotWriter().WithTenant(std::string(33, 'T'));
  ASSERT_FALSE(w.Append(MakeProjection("b")));
  ASSERT_FALSE(w.Append(MakeProjection("a")));
  base::Result<std::string> path = w.Write(sub, "t.bin");
  ASSERT_FALSE(path);
  EXPECT_TRUE(base::Is(path.error(), ErrTenantTooLong));
  EXPECT_EQ(path.error().Message(), "catalog: tenant name longer than 32 bytes");
  EXPECT_FALSE(std::filesystem::exists(sub));
}

TEST(SnapshotFormat, WriteCreatesDirectoriesAndCleansThePath) {
  TempDir dir;
  SnapshotWriter w = NewSnapshotWriter();
  base::Result<std::string> path = w.Write(dir.Path() + "/a//b/./c/", "../t.bin");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir.Path() + "/a/b/t.bin");
  EXPECT_EQ(ReadAll(*path).size(), 72u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/a/b/c"));
  EXPECT_FALSE(std::filesystem::exists(*path + ".tmp"));
}

TEST(SnapshotFormat, LeftoverTempFileIsReplaced) {
  TempDir dir;
  testutil::WriteFileBytes(dir.File("t.bin.tmp"), std::string(10000, 'j'));
  std::string f = WrittenSnapshot(dir, "t", {MakeProjection("a")});
  EXPECT_EQ(f.size(), 72 + JSONOf(MakeProjection("a")).size() + 44);
  EXPECT_FALSE(std::filesystem::exists(dir.File("t.bin.tmp")));
}

TEST(SnapshotFormat, WriteTwiceAndAppendBetweenResorts) {
  TempDir dir;
  SnapshotWriter w = NewSnapshotWriter();
  ASSERT_FALSE(w.Append(MakeProjection("m")));
  ASSERT_TRUE(w.Write(dir.Path(), "t.bin"));
  ASSERT_FALSE(w.Append(MakeProjection("c")));
  base::Result<std::string> path = w.Write(dir.Path(), "t.bin");
  ASSERT_TRUE(path);
  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(*path);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Len(), 2);
  EXPECT_TRUE((*r)->Get("c"));
  EXPECT_TRUE((*r)->Get("m"));
}

// --- publication under failure ----------------------------------------------

enum class Op { None, Write1, Write2, Write3, Fsync, Close, Rename, Create, Mkdir };

// The real operations, except that the chosen one fails with errnum; writes
// may also be cut short or interrupted to exercise the retry loop.
class FaultyOps final : public FileOps {
 public:
  Op failAt = Op::None;
  int errnum = ENOSPC;
  size_t maxChunk = 0;          // cap on bytes per write; 0 = none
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
  base::Error SyncDir(const std::string& dir) override { return RealFileOps().SyncDir(dir); }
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
  void ForEach(
      const std::function<void(std::string_view, std::string_view)>& visit) const override {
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
      {"header write", Op::Write1, "write "}, {"blob write", Op::Write2, "write "},
      {"record write", Op::Write3, "write "}, {"fsync", Op::Fsync, "sync "},
      {"close", Op::Close, "close "},         {"rename", Op::Rename, "rename "},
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
    base::Result<std::string> old = writeWith(RealFileOps(), dir.Path(), 50, "old");
    ASSERT_TRUE(old);
    const std::string oldBytes = ReadAll(*old);
    base::Result<std::unique_ptr<SnapshotReader>> mapped = ReadSnapshotFile(*old);
    ASSERT_TRUE(mapped);

    FaultyOps ops;
    ops.failAt = c.op;
    base::Result<std::string> path = writeWith(ops, dir.Path(), 80, "new", kind);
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

// Ops whose fsync waits (a while at most) for the caller's beside-sync work
// to have begun, so a test sees whether that work runs during the flush.
class WaitingSyncOps final : public ForwardingFileOps {
 public:
  base::Error fsyncResult;  // returned after the real fsync

  void BesideStarted() {
    std::lock_guard lock(mu);
    started = true;
    changed.notify_all();
  }
  bool FsyncSawBeside() const {
    std::lock_guard lock(mu);
    return sawBeside;
  }

  base::Error Fsync(int fd, std::string_view path) override {
    std::unique_lock lock(mu);
    sawBeside = changed.wait_for(lock, std::chrono::seconds(10), [&] { return started; });
    lock.unlock();
    if (base::Error err = ForwardingFileOps::Fsync(fd, path)) return err;
    return fsyncResult;
  }

 private:
  mutable std::mutex mu;
  std::condition_variable changed;
  bool started = false;
  bool sawBeside = false;
};

// The work given to the ordered writer runs during the fsync, on the whole
// temporary file, before anything is published; a failed fsync still fails
// the write and removes the file the work saw.
TEST(SnapshotPublish, BesideSyncWorkSeesTheWholeFileDuringTheFlush) {
  for (const bool fsyncFails : {false, true}) {
    SCOPED_TRACE(fsyncFails ? "fsync fails" : "fsync succeeds");
    TempDir dir;
    base::Result<std::string> old = writeWith(RealFileOps(), dir.Path(), 50, "old");
    ASSERT_TRUE(old);
    const std::string oldBytes = ReadAll(*old);

    ListedProjections items;
    for (int i = 0; i < 80; ++i) items.Add(MakeProjection(fmt::format("S{:04d}", i), "new"));
    WaitingSyncOps ops;
    if (fsyncFails) ops.fsyncResult = base::Error::Sys("sync", "t.bin.tmp", EIO);
    int calls = 0;
    std::string seenTitle, publishedMeanwhile;
    base::Result<std::string> path =
        WriteOrderedSnapshot(ops, "t", items, dir.Path(), "t.bin", [&](const std::string& tmpPath) {
          ++calls;
          ops.BesideStarted();
          base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(tmpPath);
          ASSERT_TRUE(r) << r.error().Message();
          EXPECT_EQ((*r)->Len(), 80);
          seenTitle = (*r)->Get("S0079").value_or(Projection{}).Title;
          publishedMeanwhile = ReadAll(*old);
        });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ops.FsyncSawBeside());
    EXPECT_EQ(seenTitle, "new");
    EXPECT_EQ(publishedMeanwhile, oldBytes);
    EXPECT_FALSE(std::filesystem::exists(*old + ".tmp"));
    if (fsyncFails) {
      ASSERT_FALSE(path);
      EXPECT_TRUE(base::IsErrno(path.error(), EIO)) << path.error().Message();
      EXPECT_EQ(ReadAll(*old), oldBytes);
    } else {
      ASSERT_TRUE(path) << path.error().Message();
      base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(*path);
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)->Len(), 80);
    }
  }
}

// Ops that note the publishing steps in the order they ran (each with the
// path it named) and can make the directory sync fail.
class JournalOps final : public ForwardingFileOps {
 public:
  std::vector<std::string> steps;
  base::Error syncDirResult;  // returned instead of syncing

  base::Error Fsync(int fd, std::string_view path) override {
    steps.push_back(fmt::format("fsync {}", path));
    return ForwardingFileOps::Fsync(fd, path);
  }
  base::Error Close(int fd, std::string_view path) override {
    steps.push_back(fmt::format("close {}", path));
    return ForwardingFileOps::Close(fd, path);
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    steps.push_back(fmt::format("rename {} {}", from, to));
    return ForwardingFileOps::Rename(from, to);
  }
  base::Error SyncDir(const std::string& dir) override {
    steps.push_back(fmt::format("syncdir {}", dir));
    if (syncDirResult) return syncDirResult;
    return ForwardingFileOps::SyncDir(dir);
  }
};

// A snapshot is published by syncing the file, renaming it and then syncing
// the directory that holds the name, without which a power loss could
// bring the previous file back. A failed directory sync fails the write as
// not durable, though the new file is already under the name.
TEST(SnapshotPublish, TheDirectoryIsSyncedAfterTheRename) {
  for (const bool syncFails : {false, true}) {
    for (Writer kind : {Writer::Buffered, Writer::Ordered}) {
      SCOPED_TRACE(std::string(syncFails ? "sync fails" : "sync succeeds") +
                   (kind == Writer::Ordered ? " (ordered writer)" : ""));
      TempDir dir;
      const std::string sub = dir.File("a/b");
      // Made beforehand: the syncs of directories the write makes are the
      // next test's.
      std::filesystem::create_directories(sub);
      JournalOps ops;
      if (syncFails) ops.syncDirResult = base::Error::Sys("sync directory", sub, EIO);
      base::Result<std::string> path = writeWith(ops, sub + "/", 3, "new", kind);
      const std::string final = sub + "/t.bin";
      const std::vector<std::string> want = {
          "fsync " + final + ".tmp",
          "close " + final + ".tmp",
          "rename " + final + ".tmp " + final,
          "syncdir " + sub,
      };
      EXPECT_EQ(ops.steps, want);
      if (syncFails) {
        ASSERT_FALSE(path);
        EXPECT_TRUE(base::Is(path.error(), ErrNotDurable)) << path.error().Message();
        EXPECT_TRUE(base::IsErrno(path.error(), EIO)) << path.error().Message();
        EXPECT_EQ(path.error().Message(),
                  "catalog: snapshot renamed into place but its directory not synced: sync "
                  "directory " +
                      sub + ": Input/output error");
      } else {
        ASSERT_TRUE(path) << path.error().Message();
        EXPECT_EQ(*path, final);
      }
      // Either way the new file is under the name and nothing else is left.
      base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(final);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)->Len(), 3);
      EXPECT_FALSE(std::filesystem::exists(final + ".tmp"));
    }
  }
}

// The first write into a directory that does not exist yet (a tenant named
// "eu/shop") makes it, and its parents, and syncs each one's name into the
// directory above before the file goes out: otherwise a power loss could
// take the directory, and the snapshot published in it, away. A later
// write makes nothing and syncs only its own directory. When such a sync
// fails, the write fails with it, writes no file and leaves no directory
// behind, so that the next write makes it and syncs it again.
TEST(SnapshotPublish, DirectoriesTheWriteMakesAreSyncedIntoTheirParents) {
  for (Writer kind : {Writer::Buffered, Writer::Ordered}) {
    SCOPED_TRACE(kind == Writer::Ordered ? "ordered writer" : "buffered writer");
    TempDir dir;
    const std::string eu = dir.File("eu");
    const std::string de = eu + "/de";
    const std::string final = de + "/t.bin";
    const std::vector<std::string> publish = {
        "fsync " + final + ".tmp",
        "close " + final + ".tmp",
        "rename " + final + ".tmp " + final,
        "syncdir " + de,
    };
    {
      JournalOps ops;
      ops.syncDirResult = base::Error::Sys("sync directory", dir.Path(), EIO);
      base::Result<std::string> path = writeWith(ops, de, 3, "new", kind);
      ASSERT_FALSE(path);
      EXPECT_TRUE(base::IsErrno(path.error(), EIO)) << path.error().Message();
      EXPECT_FALSE(base::Is(path.error(), ErrNotDurable)) << path.error().Message();
      EXPECT_EQ(ops.steps, std::vector<std::string>{"syncdir " + dir.Path()});
      EXPECT_FALSE(std::filesystem::exists(eu));
    }
    for (const bool first : {true, false}) {
      JournalOps ops;
      base::Result<std::string> path = writeWith(ops, de, 3, "new", kind);
      ASSERT_TRUE(path) << path.error().Message();
      std::vector<std::string> want = publish;
      if (first) want.insert(want.begin(), {"syncdir " + dir.Path(), "syncdir " + eu});
      EXPECT_EQ(ops.steps, want) << (first ? "first write" : "second write");
    }
  }
}

// Ops that keep count of the descriptors Create gave and Close has not yet
// taken back, and whose fsync may throw.
class CountingOps final : public ForwardingFileOps {
 public:
  int open = 0;
  bool fsyncThrows = false;

  base::Result<int> Create(const std::string& path, unsigned mode) override {
    base::Result<int> fd = ForwardingFileOps::Create(path, mode);
    if (fd) ++open;
    return fd;
  }
  base::Error Close(int fd, std::string_view path) override {
    --open;
    return ForwardingFileOps::Close(fd, path);
  }
  base::Error Fsync(int fd, std::string_view path) override {
    if (fsyncThrows) throw std::bad_alloc();
    return ForwardingFileOps::Fsync(fd, path);
  }
};

// Items whose visit runs out of memory after the first one.
class ThrowingProjections final : public OrderedProjections {
 public:
  explicit ThrowingProjections(const ListedProjections& items) : items_(items) {}
  size_t Count() const override { return items_.Count(); }
  size_t BlobBytes() const override { return items_.BlobBytes(); }
  void ForEach(
      const std::function<void(std::string_view, std::string_view)>& visit) const override {
    visit(items_.items[0].first, items_.items[0].second);
    throw std::bad_alloc();
  }

 private:
  const ListedProjections& items_;
};

// An exception from anywhere inside a write (the open beside the fsync, a
// visitor of the items, a file operation) leaves the write as an error does:
// no descriptor open, no temporary file, the published snapshot untouched.
TEST(SnapshotPublish, AnExceptionLeavesNoDescriptorAndNoTemporaryFile) {
  ListedProjections items;
  for (int i = 0; i < 80; ++i) items.Add(MakeProjection(fmt::format("S{:04d}", i), "new"));
  const struct {
    const char* name;
    std::function<void(CountingOps&, const std::string& dir)> write;
  } cases[] = {
      {"the open beside the fsync",
       [&](CountingOps& ops, const std::string& dir) {
         (void)WriteOrderedSnapshot(ops, "t", items, dir, "t.bin", [](const std::string& tmp) {
           ASSERT_TRUE(ReadSnapshotFile(tmp));
           throw std::bad_alloc();
         });
       }},
      {"a visitor of the items",
       [&](CountingOps& ops, const std::string& dir) {
         (void)WriteOrderedSnapshot(ops, "t", ThrowingProjections(items), dir, "t.bin");
       }},
      {"the ordered writer's fsync",
       [&](CountingOps& ops, const std::string& dir) {
         ops.fsyncThrows = true;
         (void)WriteOrderedSnapshot(ops, "t", items, dir, "t.bin");
       }},
      {"the buffered writer's fsync",
       [&](CountingOps& ops, const std::string& dir) {
         ops.fsyncThrows = true;
         (void)writeWith(ops, dir, 80, "new");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    base::Result<std::string> old = writeWith(RealFileOps(), dir.Path(), 50, "old");
    ASSERT_TRUE(old);
    const std::string oldBytes = ReadAll(*old);
    CountingOps ops;
    EXPECT_THROW(c.write(ops, dir.Path()), std::bad_alloc);
    EXPECT_EQ(ops.open, 0);
    EXPECT_FALSE(std::filesystem::exists(*old + ".tmp"));
    EXPECT_EQ(ReadAll(*old), oldBytes);
  }
}

TEST(SnapshotPublish, DirectoryFailureCreatesNothing) {
  TempDir dir;
  FaultyOps ops;
  ops.failAt = Op::Mkdir;
  base::Result<std::string> path = writeWith(ops, dir.File("sub"), 1, "x");
  ASSERT_FALSE(path);
  EXPECT_TRUE(base::IsErrno(path.error(), ENOSPC));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(SnapshotPublish, ShortAndInterruptedWritesStillWriteEverything) {
  TempDir a, b;
  base::Result<std::string> want = writeWith(RealFileOps(), a.Path(), 40, "same");
  ASSERT_TRUE(want);
  FaultyOps ops;
  ops.maxChunk = 7;
  ops.interruptFirst = true;
  base::Result<std::string> got = writeWith(ops, b.Path(), 40, "same");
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
    base::Result<std::string> want = writeWith(RealFileOps(), a.Path(), c.n, "same");
    ASSERT_TRUE(want);
    FaultyOps ops;
    if (c.choppy) {
      ops.maxChunk = 7;
      ops.interruptFirst = true;
    }
    base::Result<std::string> got = writeWith(c.choppy ? static_cast<FileOps&>(ops) : RealFileOps(),
                                              b.Path(), c.n, "same", Writer::Ordered);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ReadAll(*got), ReadAll(*want));
  }
}

TEST(OrderedSnapshot, KeysAtTheLimitAndBeyond) {
  TempDir dir;
  ListedProjections items;
  items.Add(MakeProjection(std::string(32, 'k'), "widest"));
  base::Result<std::string> ok =
      WriteOrderedSnapshot(RealFileOps(), "t", items, dir.Path(), "t.bin");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ReadSnapshotFile(*ok))->Get(std::string(32, 'k'))->Title, "widest");

  for (const auto& [sku, why] : {std::pair{std::string(33, 'l'), &ErrSKUTooLong},
                                 std::pair{std::string("l\0", 2), &ErrSKUZeroByte}}) {
    ListedProjections bigger = items;
    bigger.Add(MakeProjection(sku, "unstorable"));
    base::Result<std::string> bad =
        WriteOrderedSnapshot(RealFileOps(), "t", bigger, dir.Path(), "t.bin");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::Is(bad.error(), *why)) << bad.error().Message();
    EXPECT_FALSE(std::filesystem::exists(*ok + ".tmp"));
    EXPECT_EQ((*ReadSnapshotFile(*ok))->Len(), 1);
  }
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
    base::Result<std::string> got =
        WriteOrderedSnapshot(RealFileOps(), "t", items, dir.Path(), "t.bin");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.message)) << got.error().Message();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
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
      {"stale regular file",
       [](const TempDir& d) { testutil::WriteFileBytes(d.File("t.bin.tmp"), "stale"); }},
      {"symlink to another file",
       [](const TempDir& d) { fs::create_symlink("victim", d.File("t.bin.tmp")); }},
      {"symlink to the published file",
       [](const TempDir& d) { fs::create_symlink("t.bin", d.File("t.bin.tmp")); }},
      {"dangling symlink",
       [](const TempDir& d) { fs::create_symlink("nowhere", d.File("t.bin.tmp")); }},
      {"hard link to another file",
       [](const TempDir& d) { fs::create_hard_link(d.File("victim"), d.File("t.bin.tmp")); }},
  };
  for (const Case& c : cases) {
    for (Writer kind : {Writer::Buffered, Writer::Ordered}) {
      SCOPED_TRACE(std::string(c.name) + (kind == Writer::Ordered ? " (ordered writer)" : ""));
      TempDir dir;
      testutil::WriteFileBytes(dir.File("victim"), "victim");
      ASSERT_TRUE(writeWith(RealFileOps(), dir.Path(), 3, "old"));
      c.plant(dir);

      base::Result<std::string> path = writeWith(RealFileOps(), dir.Path(), 5, "new", kind);
      ASSERT_TRUE(path) << path.error().Message();
      EXPECT_EQ(ReadAll(dir.File("victim")), "victim");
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
    ASSERT_TRUE(std::filesystem::create_directory(dir.File("t.bin.tmp")));
    base::Result<std::string> path = writeWith(RealFileOps(), dir.Path(), 1, "x", kind);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Message(),
              "catalog: temporary path " + dir.File("t.bin.tmp") + " is a directory; remove it");
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("t.bin.tmp")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("t.bin")));
  }
}

}  // namespace
}  // namespace store
