// The command's fatal-error path and the process-wide cleanup action it runs,
// plus splitCSV for list-valued flags.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What an exception that escaped says in a fatal line: "out of memory" for an
// allocation that failed (or a size no allocation could have), else its
// what() (a thread that could not start reads "Resource temporarily
// unavailable"). The text lives as long as e.
std::string_view describeException(const std::exception_ptr& e);

// fail() with "<context>: <description of e>".
[[noreturn]] void failException(std::string_view context, const std::exception_ptr& e);

// Runs f and gives what it returns. Running out of memory or threads is the
// one way the command's steps throw; an exception escaping f is fatal with
// "<context>: <description>" rather than an abort.
template <class F>
decltype(auto) failOnThrow(std::string_view context, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    failException(context, std::current_exception());
  }
}

// Makes std::terminate with an exception in flight (one that escaped a
// background thread's body or a noexcept function) write a FATAL line and
// exit with status 1 instead of aborting. Without an exception it still
// aborts: that is a bug, and a core dump serves it better. Call once, first
// thing in main.
void installFatalTerminate();

// The parts of text between commas, stripped of white space; empty parts
// dropped, order and duplicates kept.
std::vector<std::string> splitCSV(std::string_view text);

}  // namespace vessand
