#include "base/log.h"

#include <ctime>
#include <mutex>
#include <string>

#include "base/output.h"

namespace base {
namespace {

// The local time zone is read once, before main and so before any thread:
// the first localtime_r of a process stores the zone's name (glibc allocates
// it), which would otherwise race with a library thread that reads the zone
// again on every call (civetweb's worker does, through localtime).
[[maybe_unused]] const bool zoneRead = (tzset(), true);

}  // namespace

void LogLine(std::string_view message) {
  // The mutex keeps a line whole even if a write to a pipe comes back short.
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, message);
  std::lock_guard lock(mu);
  WriteLine(2, line);
}

}  // namespace base
