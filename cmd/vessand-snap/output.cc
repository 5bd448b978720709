// Buffered standard output and line-at-a-time standard error (output.h).
#include "cmd/vessand-snap/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/output.h"

namespace vessand::snap {

Output::Output(int out, int err, size_t cap) : outFd(out), errFd(err), capacity(cap) {}

bool Output::Append(std::string_view text) {
  if (writeErrno != 0) return false;
  if (text.size() > capacity - used) {
    if (!Flush()) return false;
    // A text as large as the buffer goes out as it is, not copied first.
    if (text.size() >= capacity) return writeOut(text);
  }
  if (!buf) buf = std::make_unique_for_overwrite<char[]>(capacity);
  std::memcpy(buf.get() + used, text.data(), text.size());
  used += text.size();
  return true;
}

void Output::Problem(std::string_view text) {
  (void)Flush();
  // Line by line: a problem may carry the usage text, and each of its lines
  // goes out as a line of its own (control characters in any line, such as
  // those of a file name, are still escaped).
  for (;;) {
    const size_t nl = text.find('\n');
    base::WriteLine(errFd, text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

bool Output::Flush() {
  if (writeErrno != 0) return false;
  const std::string_view pending(buf.get(), used);
  used = 0;
  return writeOut(pending);
}

bool Output::writeOut(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(outFd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErrno = errno;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace vessand::snap
