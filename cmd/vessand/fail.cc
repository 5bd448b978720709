#include "cmd/vessand/fail.h"

#include <cstdlib>
#include <mutex>

#include "base/output.h"
#include "base/unicode.h"

namespace vessand {

namespace {

// The one piece of process-wide state the command keeps besides its tenant
// table: what to close on the way out.
struct CleanupSlot {
  std::mutex mu;
  std::function<void()> action;  // guarded by mu
};

CleanupSlot& cleanupSlot() {
  static CleanupSlot slot;
  return slot;
}

}  // namespace

void setCleanup(std::function<void()> action) {
  CleanupSlot& slot = cleanupSlot();
  std::lock_guard lock(slot.mu);
  slot.action = std::move(action);
}

void runCleanup() {
  std::function<void()> action;
  {
    CleanupSlot& slot = cleanupSlot();
    std::lock_guard lock(slot.mu);
    action.swap(slot.action);
  }
  if (action) action();
}

void failMessage(std::string_view message) {
  base::Err("FATAL: {}", message);
  runCleanup();
  // Background tasks (holder sweeps, the probe loop, the broker's threads)
  // are never joined, so skip the static destructors they might still use.
  std::_Exit(1);
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    size_t comma = text.find(',');
    std::string_view part = base::TrimSpace(text.substr(0, comma));
    if (!part.empty()) parts.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parts;
}

}  // namespace vessand
