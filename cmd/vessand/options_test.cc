#include "cmd/vessand/options.h"

#include <gtest/gtest.h>

namespace vessand {
namespace {

// The values -delta-max takes; tests/cli_test.cc has the ones it refuses,
// with their lines.
TEST(OptionsTest, DeltaMaxReadsAPercentage) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {{"0", 0}, {"2", 2}, {"2%", 2}, {"0.5%", 0.5}, {"100", 100}, {"1e1", 10}};
  for (const Case& c : cases) {
    base::Result<double> got = parseDeltaMax(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* bad : {"", "%", "2 %", " 2", "inf", "100.5", "-0.1", "0x10"}) {
    EXPECT_FALSE(parseDeltaMax(bad)) << bad;
  }
}

}  // namespace
}  // namespace vessand
