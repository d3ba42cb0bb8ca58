// The report built in place with segments of at most `max_segment_words`:
// the public functions use Cap'n Proto's largest segment; a smaller one
// shows a report of many segments without one of 4 GiB.
#pragma once

#include <cstddef>

#include <vorn_package/report_in_place.hpp>

namespace vorn_package::detail {

std::expected<std::uint64_t, PackageError> profile_report_size(const PackageView& app,
                                                               std::span<const std::uint8_t> runtime_output,
                                                               std::size_t max_segment_words);
std::expected<std::uint64_t, PackageError> write_profile_report(const PackageView& app,
                                                                std::span<const std::uint8_t> runtime_output,
                                                                std::uint64_t clock_hz, const Place& place,
                                                                std::size_t max_segment_words);
std::expected<std::uint64_t, PackageError> stream_profile_report(const PackageView& app,
                                                                 std::span<const std::uint8_t> runtime_output,
                                                                 std::uint64_t clock_hz, const Emit& emit,
                                                                 std::size_t max_segment_words);

}  // namespace vorn_package::detail
