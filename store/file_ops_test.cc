// The file operations: the real ones where a test can check them directly;
// the writers' tests (writer_test.cc) make each of them fail in turn.
#include "store/file_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "store/testutil.h"

namespace store {
namespace {

using testutil::TempDir;

TEST(SnapshotPublish, AWriteThatMakesNoProgressFails) {
  class Stuck final : public FileOps {
   public:
    base::Result<int> Create(const std::string&, unsigned) override { return 99; }
    base::Result<size_t> WriteSome(int, std::string_view, std::string_view) override { return 0; }
    base::Error Fsync(int, std::string_view) override { return {}; }
    base::Error Close(int, std::string_view) override { return {}; }
    base::Error Rename(const std::string&, const std::string&) override { return {}; }
    base::Error SyncDir(const std::string&) override { return {}; }
    base::Error Unlink(const std::string&) override { return {}; }
    base::Error MkdirAll(const std::string&, unsigned) override { return {}; }
  } stuck;
  base::Error err = WriteFull(stuck, 99, "f", "data");
  EXPECT_TRUE(base::IsErrno(err, EIO));
  EXPECT_FALSE(WriteFull(stuck, 99, "f", ""));
}

TEST(FileOps, MkdirAllMakesParentsAndAcceptsExisting) {
  TempDir dir;
  const std::string deep = dir.File("a/b/c");
  EXPECT_FALSE(RealFileOps().MkdirAll(deep, 0755));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_FALSE(RealFileOps().MkdirAll(deep + "/", 0755));
  testutil::WriteFileBytes(dir.File("file"), "x");
  EXPECT_TRUE(RealFileOps().MkdirAll(dir.File("file/sub"), 0755));
}

TEST(FileOps, SyncDirNamesADirectoryItCannotOpen) {
  TempDir dir;
  EXPECT_FALSE(RealFileOps().SyncDir(dir.Path()));
  base::Error err = RealFileOps().SyncDir(dir.File("missing"));
  EXPECT_TRUE(base::IsErrno(err, ENOENT));
  EXPECT_EQ(err.Message(), "open directory " + dir.File("missing") + ": No such file or directory");
}

// One holder at a time: a second lock on the directory fails at once,
// naming the lock file and the holder's process; once the first lock goes
// (moved or not), the directory can be locked again.
TEST(DirectoryLockTest, OneHolderAtATime) {
  TempDir dir;
  const std::string lockFile = dir.File(std::string(directoryLockName));
  std::optional<DirectoryLock> first;
  {
    base::Result<DirectoryLock> taken = LockDirectory(dir.Path());
    ASSERT_TRUE(taken) << taken.error().Message();
    first.emplace(*std::move(taken));  // moved: still held
  }
  EXPECT_EQ(testutil::ReadAll(lockFile), std::to_string(::getpid()) + "\n");

  base::Result<DirectoryLock> second = LockDirectory(dir.Path() + "/");
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrDirectoryLocked));
  EXPECT_EQ(second.error().Message(),
            fmt::format("{} is held by process {}", lockFile, ::getpid()));
  // Without the holder's ID to read, the message says so.
  testutil::WriteFileBytes(lockFile, "");
  second = LockDirectory(dir.Path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), lockFile + " is held by another process");

  first.reset();
  base::Result<DirectoryLock> again = LockDirectory(dir.Path());
  EXPECT_TRUE(again) << again.error().Message();

  // Not a directory that can hold the file: the system's error.
  base::Result<DirectoryLock> missing = LockDirectory(dir.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT)) << missing.error().Message();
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
}  // namespace store
