#include "base/log.h"

#include <ctime>
#include <mutex>
#include <string>

#include "base/output.h"

namespace base {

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
