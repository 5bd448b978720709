/*
 * Four threads log 200 lines each into captured standard error; a torn or mixed line then fails
 * the pattern, and a lost one fails the total of 800.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Log, LinesCarryDatePrefixAndStayWholeAcrossThreads) {
  testing::internal::CaptureStderr();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) Logf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  // Destroying a jthread joins it, so all lines are written before the capture is read.
  threads.clear();
  std::string out = testing::internal::GetCapturedStderr();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{100})");
  size_t start = 0, lines = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string l = out.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    start = end + 1;
    lines++;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace base
