#pragma once

// The profile report of a run, built where it will be written. A report is
// about as large as the run is long (250 MB at 1472 tiles × 1000 steps, 5 GB
// at 20000); profile_report() makes it as records, which hold a copy of
// every step, and writing them makes the message beside them. These build
// the report file's bytes straight from the package's view and the runtime
// output, into memory the caller provides (the output file's own mapping,
// say), so that nothing beside those bytes grows with the run. The report
// reads back equal, record for record, to profile_report()'s, and the same
// runtime outputs and packages are refused with the same errors.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include <vorn_package/error.hpp>
#include <vorn_package/export.hpp>
#include <vorn_package/views.hpp>

namespace vorn_package {

// Where a file built in place goes: `size` bytes, given by the caller.
using Place = std::function<std::span<std::uint8_t>(std::uint64_t size)>;

// The size of the report file of this run, exactly: what
// write_profile_report() needs and writes.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<std::uint64_t, PackageError> profile_report_size(
    const PackageView& app, std::span<const std::uint8_t> runtime_output);

// Writes the report file (one Cap'n Proto message with its segment table)
// into `out`, which must be zeroed, aligned to 8 bytes and at least
// profile_report_size() long; returns how many bytes of it the file takes.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<std::uint64_t, PackageError> write_profile_report(
    const PackageView& app, std::span<const std::uint8_t> runtime_output, std::uint64_t clock_hz,
    std::span<std::uint8_t> out);

// The same, sizing the report once: asks `place` for its size in bytes
// (zeroed, aligned to 8; the new file's mapping, say; an empty span where
// it cannot give them, which is an error here) and writes it there. The
// caller then needs no profile_report_size() first, which is a pass over
// every step of the package.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<std::uint64_t, PackageError> write_profile_report(
    const PackageView& app, std::span<const std::uint8_t> runtime_output, std::uint64_t clock_hz,
    const Place& place);

// Where a file written in order goes: each call takes the next bytes (valid
// only during the call) and returns whether it kept them; false stops the
// writing, which then fails (the caller knows why).
using Emit = std::function<bool(std::span<const std::uint8_t> bytes)>;

// The same bytes, given to `emit` in order, one call at a time (from the
// library's threads, see jobs.hpp): for a file written with write(2), a
// pipe or a compressor, where the report then costs neither a mapping of
// the whole nor a page fault per page. Nothing beside a tile per thread is
// held. Returns the bytes written, which is profile_report_size().
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<std::uint64_t, PackageError> stream_profile_report(
    const PackageView& app, std::span<const std::uint8_t> runtime_output, std::uint64_t clock_hz,
    const Emit& emit);

}  // namespace vorn_package
