// Line output of the command: every line is written whole, with one system
// call, straight to the file descriptor, so a supervisor reading a pipe sees
// each line as it happens and lines from different threads never mix.
//
// A line stays one line whatever text it carries: control characters in it
// are escaped (EscapeControls), so text from an event or a file can neither
// start a line of its own nor drive the terminal that shows it. And output
// that fails ends quietly: once a write to standard output or standard error
// fails (the reader of a pipe went away), that stream takes no more lines,
// and the process carries on without it (SIGPIPE must be ignored for a pipe
// to fail that way rather than end the process).
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace base {

// Writes all of text to fd, retrying short writes and EINTR. Returns false
// when the descriptor refuses it.
bool WriteAll(int fd, std::string_view text);

// Writes message, its control characters escaped, followed by a line feed
// to fd as one write. Nothing more goes to standard output (fd 1) or
// standard error (fd 2) once a write to it has failed.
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
