// The tool's two streams: standard output through one large buffer written
// with write(2), so that a dump of millions of lines costs a few hundred
// system calls, and standard error one whole line at a time, after whatever
// standard output holds, so that the two stay in order on a terminal.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace vessand::snap {

// The status the tool ends with when the reader of its standard output goes
// away (write fails with EPIPE, as under `vessand-snap dump FILE | head`):
// what a shell reports for a program that SIGPIPE ended, so scripts treat it
// as they treat `cat FILE | head`, but reached by a plain exit.
inline constexpr int closedOutputStatus = 128 + 13;

// Owned by main and used by one thread. Once a write to standard output
// fails, everything after it is dropped: the commands see false and stop.
class Output {
 public:
  static constexpr size_t defaultCapacity = size_t{1} << 20;

  explicit Output(int outFd = 1, int errFd = 2, size_t capacity = defaultCapacity);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Adds text to standard output; false once standard output has failed.
  bool Append(std::string_view text);
  // Adds text and a line feed. Inline: a dump calls it for every record,
  // and nearly every call is one copy into the buffer.
  bool Line(std::string_view text) {
    if (writeErrno == 0 && buf && text.size() < capacity - used) {
      std::memcpy(buf.get() + used, text.data(), text.size());
      used += text.size();
      buf[used++] = '\n';
      return true;
    }
    return Append(text) && Append("\n");
  }
  // Writes out what is buffered, then text and a line feed to standard
  // error in one write.
  void Problem(std::string_view text);
  // Writes out what is buffered; false when standard output has failed,
  // now or before.
  bool Flush();
  // The errno of the write that failed, 0 while none has.
  int WriteErrno() const { return writeErrno; }

 private:
  bool writeOut(std::string_view text);

  int outFd;
  int errFd;
  size_t capacity;
  std::unique_ptr<char[]> buf;  // allocated at the first Append
  size_t used = 0;
  int writeErrno = 0;
};

}  // namespace vessand::snap
