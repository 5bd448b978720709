// Time spans in their text form: "0s", "850ns", "7.5µs", "12.345678ms",
// "1.5s", "2m3.25s", "1h0m0s". Used for flag values, the probe line and
// retry delays in log lines.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Reads one or more decimal numbers, each with an optional fraction and a
// unit of ns, us (µs), ms, s, m or h, the whole optionally signed; or a bare
// 0. Errors read: time: invalid duration "x", time: missing unit in duration
// "1", time: unknown unit "d" in duration "1d".
Result<Duration> ParseDuration(std::string_view s);

}  // namespace base

template <>
struct fmt::formatter<base::Duration> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(base::Duration d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(base::FormatDuration(d), ctx);
  }
};
