#include "base/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/quote.h"

namespace base {

namespace {

// Standard output and standard error once a write to them has failed for
// good: a pipe whose reader went away never takes bytes again.
std::atomic<bool> ended[3];

}  // namespace

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void WriteLine(int fd, std::string_view message) {
  const bool standard = fd == 1 || fd == 2;
  if (standard && ended[fd].load(std::memory_order_relaxed)) return;
  std::string line = EscapeControls(message);
  line.push_back('\n');
  // A descriptor left non-blocking by whoever started us may refuse a line
  // now and take the next: only other failures end the stream.
  if (!WriteAll(fd, line) && standard && errno != EAGAIN) {
    ended[fd].store(true, std::memory_order_relaxed);
  }
}

}  // namespace base
