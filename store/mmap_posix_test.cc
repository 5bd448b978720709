// Opening snapshot files from disk: mapping, what a reader pins, and the
// guarantee that a published file never changes under a reader.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/holder.h"
#include "store/reader.h"
#include "store/testutil.h"
#include "store/writer.h"

namespace store {
namespace {

using testutil::MakeProjection;
using testutil::TempDir;
using testutil::WriteFileBytes;

// Writes n records numbered from zero that all share one title, so a test can tell two generations
// of a file apart by record count or by title. A failed write is recorded without stopping the
// test and gives "", which callers have to check if they go on to use the path.
std::string writeSnapshot(const std::string& dir, const std::string& name, int n,
                          const std::string& title) {
  SnapshotWriter w = NewSnapshotWriter().WithTenant("shop");
  for (int i = 0; i < n; ++i) {
    // An Error converts to true when something failed, so EXPECT_FALSE means success. The number
    // is padded to four digits: i = 5 gives S0005.
    EXPECT_FALSE(w.Append(MakeProjection(fmt::format("S{:04d}", i), title)));
  }
  base::Result<std::string> path = w.Write(dir, name);
  EXPECT_TRUE(path) << path.error().Message();
  return path ? *path : "";
}

// The count includes the descriptor the directory iterator itself holds. It is the same in each
// call, so compare two results rather than reading one as an absolute number.
int openDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Mappings of files under dir, as listed by the kernel (also once unlinked).
int mappingsUnder(const std::string& dir) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line)) {
    // The slash keeps a sibling directory whose name merely starts with dir from matching.
    if (line.find(dir + "/") != std::string::npos) ++n;
  }
  return n;
}

TEST(ReadSnapshotFile, OpenErrorsAndShortFiles) {
  TempDir dir;
  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(dir.File("missing.bin"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsErrno(r.error(), ENOENT));
  EXPECT_EQ(r.error().Message(), "open " + dir.File("missing.bin") + ": No such file or directory");

  // Size 0 takes its own path: the loader returns an empty view without mapping, and validation
  // rejects it. A nonzero size below headerSize is refused before mmap.
  for (size_t size : {0, 71}) {
    WriteFileBytes(dir.File("short.bin"), std::string(size, 'O'));
    r = ReadSnapshotFile(dir.File("short.bin"));
    ASSERT_FALSE(r) << size;
    EXPECT_TRUE(base::Is(r.error(), ErrSnapshotTruncated)) << size;
  }
}

TEST(ReadSnapshotFile, AnInvalidFileIsUnmappedAgain) {
  TempDir dir;
  // Long enough to get past the size check, so the failure comes from validation, when the mapping
  // already exists and has to be undone.
  WriteFileBytes(dir.File("bad.bin"), std::string(4096, 'x'));
  const int fds = openDescriptors();
  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(dir.File("bad.bin"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSnapshotMagic));
  EXPECT_EQ(mappingsUnder(dir.Path()), 0);
  EXPECT_EQ(openDescriptors(), fds);
}

TEST(ReadSnapshotFile, AReaderHoldsAMappingButNoDescriptor) {
  TempDir dir;
  const std::string path = writeSnapshot(dir.Path(), "t.bin", 20, "x");
  const int fds = openDescriptors();
  base::Result<std::unique_ptr<SnapshotReader>> r = ReadSnapshotFile(path);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(openDescriptors(), fds);
  EXPECT_EQ(mappingsUnder(dir.Path()), 1);
  EXPECT_EQ((*r)->Len(), 20);
  EXPECT_EQ((*r)->Tenant(), "shop");
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ(mappingsUnder(dir.Path()), 0);
  // Closing twice must succeed: Mapping::Unmap clears its address first and reports no error once
  // that is null.
  EXPECT_FALSE((*r)->Close());
}

TEST(ReadSnapshotFile, RenameOverAMappedFileKeepsTheOldAnswers) {
  TempDir dir;
  const std::string path = writeSnapshot(dir.Path(), "t.bin", 10, "old");
  base::Result<std::unique_ptr<SnapshotReader>> old = ReadSnapshotFile(path);
  ASSERT_TRUE(old);
  // The same name now leads to a new file, while the old mapping still pins the replaced one.
  ASSERT_EQ(writeSnapshot(dir.Path(), "t.bin", 30, "new"), path);

  EXPECT_EQ((*old)->Len(), 10);
  ASSERT_TRUE((*old)->Get("S0005"));
  EXPECT_EQ((*old)->Get("S0005")->Title, "old");
  // Only the new file, with S0000 to S0029, has this key; the old one ends at S0009.
  EXPECT_FALSE((*old)->Get("S0020"));

  base::Result<std::unique_ptr<SnapshotReader>> fresh = ReadSnapshotFile(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->Get("S0005")->Title, "new");
  EXPECT_EQ((*fresh)->Len(), 30);
}

// Readers displaced by a burst of rebuilds stay open through their grace.
// If each held its descriptor, a burst longer than the descriptor limit would
// make every further reload fail; with the descriptor closed at mapping time
// the burst costs mappings (and the disk space of unlinked files) only.
TEST(ReadSnapshotFile, ABurstOfReloadsNeedsNoDescriptors) {
  // This style runs the death test in a freshly executed process, and the lowered descriptor limit
  // stays confined to that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  constexpr int limit = 64;
  // The first reload displaces nothing, so 300 swaps leave 299 readers draining and one current:
  // 300 mappings, the last titled "299". The one-hour grace keeps the displaced ones from expiring
  // mid-test.
  constexpr int swaps = 300;
  // Each check exits with its own code, 10 to 18, so the reported status tells which one failed.
  EXPECT_EXIT(
      {
        struct rlimit rl;
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) std::_Exit(10);
        rl.rlim_cur = limit;
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) std::_Exit(11);
        SnapshotHolder holder(std::chrono::hours(1));
        for (int i = 0; i < swaps; ++i) {
          const std::string path = writeSnapshot(dir.Path(), "t.bin", 5, std::to_string(i));
          if (path.empty()) std::_Exit(12);
          if (base::Error err = holder.Reload(path)) {
            std::fprintf(stderr, "reload %d: %s\n", i, std::string(err.Message()).c_str());
            std::_Exit(13);
          }
        }
        if (holder.DrainCount() != swaps - 1) std::_Exit(14);
        if (holder.Get("S0001")->Title != std::to_string(swaps - 1)) std::_Exit(15);
        if (mappingsUnder(dir.Path()) != swaps) std::_Exit(16);
        if (holder.Close()) std::_Exit(17);
        if (mappingsUnder(dir.Path()) != 0) std::_Exit(18);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace store
