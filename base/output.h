// Line output of the command: every line is written whole, with one system
// call, straight to the file descriptor, so a supervisor reading a pipe sees
// each line as it happens and lines from different threads never mix.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace base {

// Writes all of text to fd, retrying short writes and EINTR. Returns false
// when the descriptor refuses it.
bool WriteAll(int fd, std::string_view text);

// Writes message followed by a line feed to fd as one write.
void WriteLine(int fd, std::string_view message);

template <class... Args>
void Out(fmt::format_string<Args...> f, Args&&... args) {
  WriteLine(1, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void Err(fmt::format_string<Args...> f, Args&&... args) {
  WriteLine(2, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base
