// The command's fatal-error path and the process-wide cleanup action it runs,
// plus splitCSV for list-valued flags.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vessand {

// Replaces the process-wide cleanup action. It starts as a no-op; start-up
// arms it to close every snapshot holder once those exist.
void setCleanup(std::function<void()> action);

// Runs the cleanup action once: the action is taken out before it runs, so a
// later call (or a fail() from inside it) does nothing more.
void runCleanup();

// Writes "FATAL: <message>" to standard error as one line, runs the cleanup
// and exits with status 1.
[[noreturn]] void failMessage(std::string_view message);

template <class... Args>
[[noreturn]] void fail(fmt::format_string<Args...> f, Args&&... args) {
  failMessage(fmt::format(f, std::forward<Args>(args)...));
}

// The parts of text between commas, stripped of white space; empty parts
// dropped, order and duplicates kept.
std::vector<std::string> splitCSV(std::string_view text);

}  // namespace vessand
