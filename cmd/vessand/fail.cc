#include "cmd/vessand/fail.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>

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

std::string_view describeException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::length_error&) {
    return "out of memory";
  } catch (const std::exception& ex) {
    // The object is e's, so the text outlives this frame.
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void failException(std::string_view context, const std::exception_ptr& e) {
  if (context.empty()) failMessage(describeException(e));
  fail("{}: {}", context, describeException(e));
}

namespace {

[[noreturn]] void fatalTerminate() {
  std::exception_ptr e = std::current_exception();
  if (!e) std::abort();
  // Formatted on the stack and written at once: memory may be what ran out,
  // and another thread may be writing lines too. The cleanup does not run:
  // the thread that failed may be one it would wait for, and the process's
  // end unmaps every snapshot anyway.
  char line[512];
  auto r =
      fmt::format_to_n(line, sizeof line - 1, "FATAL: unhandled failure: {}", describeException(e));
  size_t n = std::min(r.size, sizeof line - 1);
  line[n++] = '\n';
  base::WriteAll(2, std::string_view(line, n));
  std::_Exit(1);
}

}  // namespace

void installFatalTerminate() { std::set_terminate(fatalTerminate); }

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
