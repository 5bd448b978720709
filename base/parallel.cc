#include "base/parallel.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace base {

size_t PartsFor(size_t n, size_t minPerPart) {
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return std::clamp<size_t>(n / std::max<size_t>(minPerPart, 1), 1, cores);
}

std::vector<IndexRange> SplitEvenly(size_t n, size_t parts) {
  parts = std::max<size_t>(parts, 1);
  std::vector<IndexRange> ranges;
  ranges.reserve(parts);
  for (size_t k = 0; k < parts; ++k) ranges.push_back({n * k / parts, n * (k + 1) / parts});
  return ranges;
}

void RunTasks(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::exception_ptr> errors(tasks.size());
  auto run = [&](size_t k) {
    try {
      tasks[k]();
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(tasks.size());
    std::vector<size_t> unstarted;
    for (size_t k = 1; k < tasks.size(); ++k) {
      try {
        threads.emplace_back(run, k);
      } catch (const std::system_error&) {
        // Out of threads: the work is the same on this one, only slower.
        unstarted.push_back(k);
      }
    }
    if (!tasks.empty()) run(0);
    for (size_t k : unstarted) run(k);
  }  // joins
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace base
