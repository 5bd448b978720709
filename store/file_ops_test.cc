// The file operations: the real ones where a test can check them directly;
// the writers' tests (writer_test.cc) make each of them fail in turn.
#include "store/file_ops.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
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
