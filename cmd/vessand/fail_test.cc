#include "cmd/vessand/fail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/output.h"

namespace vessand {
namespace {

TEST(SplitCSVTest, Parts) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"default", {"default"}},
      {" a , b, ,a ", {"a", "b", "a"}},
      {" , ,", {}},
      {"\ta\n,\u00a0b\u3000", {"a", "b"}},  // Unicode white space is stripped too
      {"a b,c", {"a b", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitCSV(c.text), c.want) << c.text;
  }
}

TEST(FailDeathTest, WritesOneFatalLineRunsCleanupOnceAndExitsOne) {
  EXPECT_EXIT(
      {
        int runs = 0;
        setCleanup([&runs] {
          ++runs;
          base::Err("cleanup {}", runs);
        });
        runCleanup();  // the slot is emptied, so fail() finds nothing more to run
        setCleanup([] { base::Err("armed again"); });
        fail("load items: {}", "boom");
      },
      ::testing::ExitedWithCode(1), "^cleanup 1\nFATAL: load items: boom\narmed again\n$");
}

}  // namespace
}  // namespace vessand
