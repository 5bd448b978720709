// The process-wide logger of the broker layer: each line goes to standard
// error as "YYYY/MM/DD HH:MM:SS message\n" in local time, written whole with
// one call so that lines from different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace base {

void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base
