// Runtime cycle counters + profiling plans -> ProfileReport (profile report
// synthesis), written once over
// the interface that records and views share.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <vorn_package/error.hpp>
#include <vorn_package/format.hpp>
#include <vorn_package/reader_options.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/views.hpp>

#include "base/errors.hpp"
#include "package/binding_size.hpp"

namespace vorn_package::detail {

// Where each plan's counters lie in the runtime output: the byte offset of
// its first counter, in plan order, every rule of the counters' binding
// checked (a plan of n steps has n + 1 counters).
template <class App>
Result<std::vector<std::size_t>> counter_starts(const App& app, std::span<const std::uint8_t> runtime_output) {
  // The outputs lie back to back; the counters start after every binding
  // listed before theirs.
  std::uint64_t base = 0;
  std::optional<decltype(app.outputs()[0])> cycles;
  for (auto binding : app.outputs()) {
    if (binding.name() == kCycleBinding) {
      cycles = binding;
      break;
    }
    if (__builtin_add_overflow(base, slices_extent(binding.slices()), &base)) return invalid("output binding size overflow");
  }
  if (!cycles) return invalid("application has no cycle profile binding");

  // A later slice for a tile replaces an earlier one: (file offset, size).
  auto slices = cycles->slices();
  std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> slice_of;
  slice_of.reserve(slices.size());
  for (auto slice : slices) slice_of.insert_or_assign(slice.tile(), std::pair{slice.file_offset(), slice.size()});

  auto plans = app.profile_tiles();
  std::vector<std::size_t> starts;
  starts.reserve(plans.size());
  for (auto plan : plans) {
    const std::uint32_t physical_tile = plan.physical_tile();
    auto found = slice_of.find(physical_tile);
    if (found == slice_of.end()) return invalid("cycle profile has no slice for tile {}", physical_tile);
    const auto [file_offset, size] = found->second;

    const std::size_t step_count = plan.steps().size();
    if (step_count >= std::numeric_limits<std::uint64_t>::max()) return invalid("profile sample count overflow");
    const std::uint64_t samples = std::uint64_t{step_count} + 1;
    std::uint64_t expected;
    if (__builtin_mul_overflow(samples, std::uint64_t{4}, &expected)) return invalid("profile sample size overflow");
    if (size != expected) {
      return invalid("cycle profile slice for tile {} has size {}, expected {}", physical_tile, size, expected);
    }
    std::uint64_t start64;
    if (__builtin_add_overflow(base, file_offset, &start64) || start64 > std::numeric_limits<std::size_t>::max()) {
      return invalid("profile output offset overflow");
    }
    // Kept for platforms whose size type is narrower than 64 bits.
    if (size > std::numeric_limits<std::size_t>::max()) return invalid("profile output size exceeds usize");
    const auto start = static_cast<std::size_t>(start64);
    std::size_t end;
    if (__builtin_add_overflow(start, static_cast<std::size_t>(size), &end)) return invalid("profile output range overflow");
    if (end > runtime_output.size()) return invalid("profile binding exceeds runtime output");
    starts.push_back(start);
  }
  return starts;
}

// Counter i of a plan whose counters start at `bytes`: little-endian, at
// any alignment.
inline std::uint32_t counter_at(const std::uint8_t* bytes, std::size_t i) {
  const std::uint8_t* p = bytes + 4 * i;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

template <class App>
std::expected<ProfileReport, PackageError> synthesize(const App& app, std::span<const std::uint8_t> runtime_output,
                                                      std::uint64_t clock_hz) {
  auto starts = counter_starts(app, runtime_output);
  if (!starts) return std::unexpected(starts.error());
  auto plans = app.profile_tiles();
  ProfileReport report{clock_hz, {}};
  report.tiles.reserve(plans.size());
  std::size_t index = 0;
  for (auto plan : plans) {
    const std::uint8_t* counters = runtime_output.data() + (*starts)[index++];
    auto steps = plan.steps();
    TileProfile& tile = report.tiles.emplace_back();
    tile.physical_tile = plan.physical_tile();
    tile.samples.reserve(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      tile.samples.push_back(CycleSample{steps[i].to_record(), counter_at(counters, i), counter_at(counters, i + 1)});
    }
  }
  return report;
}

}  // namespace vorn_package::detail
