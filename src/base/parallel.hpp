// Work per tile shared among the library's threads (jobs()).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <vorn_package/jobs.hpp>

namespace vorn_package::detail {

using vorn_package::workers_for;  // the workers run_chunks uses for n units

// Runs work(begin, end, worker) over [0, n) in consecutive chunks, spread
// over workers_for(n) threads (the calling one is worker 0). Which worker
// takes which chunk varies from run to run: what a chunk computes must go
// to its units' own places, or into the worker's state to be joined in an
// order that does not depend on it (sums, sorted keys). Progress of `task`
// is reported when a task is named. If chunks throw, the exception of the
// first unit in order among those that threw is rethrown after every
// thread has stopped (later chunks are then skipped): the error a single
// thread would have met first, as long as each unit's work fails on its
// own.
void run_chunks(std::string_view task, std::size_t n,
                const std::function<void(std::size_t begin, std::size_t end, unsigned worker)>& work);

// Reports progress of a step done by the calling thread alone.
void report_progress(std::string_view task, std::uint64_t done, std::uint64_t total) noexcept;

}  // namespace vorn_package::detail
