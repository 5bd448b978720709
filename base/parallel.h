// Splitting one long job over the machine's cores: contiguous ranges of an
// index space, and a run of independent tasks on threads of their own that
// ends when every task has.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace base {

// A half-open range of indexes.
struct IndexRange {
  size_t begin = 0;
  size_t end = 0;
};

// How many parts n units of work are worth: one per core, but none of fewer
// than minPerPart units, and at least one.
size_t PartsFor(size_t n, size_t minPerPart);

// [0, n) cut into parts (at least one) contiguous ranges of nearly equal
// size, in order.
std::vector<IndexRange> SplitEvenly(size_t n, size_t parts);

// Runs every task and returns once all have ended: the first on the calling
// thread, the others on threads of their own, or on the calling thread when
// no thread can be started. An exception from a task is rethrown here, the
// first task's first, after every task has ended.
void RunTasks(const std::vector<std::function<void()>>& tasks);

}  // namespace base
