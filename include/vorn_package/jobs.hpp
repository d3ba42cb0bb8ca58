#pragma once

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
