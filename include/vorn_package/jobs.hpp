#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include <vorn_package/export.hpp>

// How many threads the library may use, and how far its long work is.
//
// Work that is per tile (checking a package's profiling plans, counting and
// building a report, the analyses' passes over the samples, the example's
// synthesis) is shared among threads. Results and file bytes are the same
// whatever their number: each tile's share is computed on its own and the
// shares are joined in tile order.
namespace vorn_package {

// The threads the library may use for one operation: 0 (the default) for
// as many as the cores this process may run on (its CPU affinity), 1 for
// the calling thread alone. Process-wide; takes effect from the next
// operation.
VORN_PACKAGE_EXPORT void set_jobs(unsigned jobs) noexcept;

// The threads an operation started now would use (never 0).
VORN_PACKAGE_EXPORT unsigned jobs() noexcept;

// The threads an operation over `n` parts would use: at most jobs(), at
// most n, at least 1. Sizes what a caller keeps per worker.
VORN_PACKAGE_EXPORT unsigned workers_for(std::size_t n) noexcept;

// The library's threads for a caller's own work of `n` independent parts
// (tiles): make(index, worker) runs for every index on some worker (0 is
// the calling thread; `worker` < workers_for(n) names what the worker
// keeps), and then(index, worker) runs for each index in order, one at a
// time, once its make() and every earlier then() have returned: the shape
// of a file whose parts are made in parallel and written in order, with at
// most a part per worker held at once. If any call throws, the exception of
// the first call that one thread running make(0), then(0), make(1), ...
// would have met is rethrown once every thread has stopped; no then() runs
// past it. Progress is reported under `task` when it is named.
VORN_PACKAGE_EXPORT void run_in_order(std::string_view task, std::size_t n,
                                      const std::function<void(std::size_t index, unsigned worker)>& make,
                                      const std::function<void(std::size_t index, unsigned worker)>& then);

// How far a long step is: `done` of `total` units (tiles) of `task` ("writing
// the report"), done == total when it ends.
struct Progress {
  std::string_view task;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

using ProgressSink = std::function<void(const Progress&)>;

// Installs a process-wide receiver of progress (an empty one removes it).
// It is called on the thread that started the operation, between units of
// work: at the start of a step, every few tiles, and at its end. Exceptions
// it throws are swallowed; a sink that takes long slows the work.
VORN_PACKAGE_EXPORT void set_progress_sink(ProgressSink sink);

}  // namespace vorn_package
