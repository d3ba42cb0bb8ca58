// Runtime cycle counters + profiling plans -> ProfileReport.

#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include <vorn_package/vorn_package.hpp>

#include "guard.hpp"

namespace vorn_package {
namespace {

// Every check in synthesize reports through this helper, so each failure is an invalid-package
// error with a formatted message.
std::unexpected<PackageError> fail(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

// The name that marks the output binding holding the cycle counters. Only the first output with
// this name is used.
constexpr std::string_view kCycleBinding = "profile.cycles";

}  // namespace

namespace {

// Finds the counter binding and its byte offset within the runtime output. Each profiled tile
// needs steps + 1 little-endian counters, and sample i runs from counter i to counter i + 1. For
// example, a tile with 3 steps reads counters c0..c3 and gets the samples (c0,c1), (c1,c2) and
// (c2,c3).
std::expected<ProfileReport, PackageError> synthesize(const Application& app, std::span<const std::uint8_t> runtime_output,
                                                      std::uint64_t clock_hz) {
  const auto& outputs = app.outputs;
  const auto& profile_tiles = app.profile_tiles;
  // The outputs lie back to back; the counters start after every binding
  // listed before theirs.
  std::uint64_t base = 0;
  const Binding* cycles = nullptr;
  for (const Binding& binding : outputs) {
    if (binding.name == kCycleBinding) {
      cycles = &binding;
      break;
    }
    // Sums only the bindings listed before the counter binding; the loop stops as soon as that
    // binding is found.
    if (__builtin_add_overflow(base, binding_size(binding), &base)) return fail("output binding size overflow");
  }
  if (!cycles) return fail("application has no cycle profile binding");

  // A later slice for a tile replaces an earlier one.
  std::unordered_map<std::uint32_t, const RegionSlice*> slice_of;
  slice_of.reserve(cycles->slices.size());
  for (const RegionSlice& slice : cycles->slices) slice_of.insert_or_assign(slice.tile, &slice);

  ProfileReport report{clock_hz, {}};
  report.tiles.reserve(profile_tiles.size());
  std::vector<std::uint32_t> counters;
  for (const TileProfilePlan& plan : profile_tiles) {
    auto found = slice_of.find(plan.physical_tile);
    // A single tile without a slice fails the whole report. No partial report is returned.
    if (found == slice_of.end()) return fail(fmt::format("cycle profile has no slice for tile {}", plan.physical_tile));
    const RegionSlice& slice = *found->second;

    const std::size_t steps = plan.steps.size();
    std::uint64_t samples;
    // Guards the + 1 below; a step count at the maximum would wrap the sample count to zero.
    if (steps >= std::numeric_limits<std::uint64_t>::max()) return fail("profile sample count overflow");
    samples = std::uint64_t{steps} + 1;
    std::uint64_t expected;
    if (__builtin_mul_overflow(samples, std::uint64_t{4}, &expected)) return fail("profile sample size overflow");
    // The slice must hold exactly one 4-byte counter per sample. With 2 steps, 3 samples give an
    // expected size of 12 bytes, and 8 or 16 is refused.
    if (slice.size != expected) {
      return fail(fmt::format("cycle profile slice for tile {} has size {}, expected {}", plan.physical_tile,
                              slice.size, expected));
    }
    std::uint64_t start64;
    // The counters' absolute start is the binding's base plus the slice's own offset. For example,
    // a base of 64 and a file_offset of 8 give a start of 72.
    if (__builtin_add_overflow(base, slice.file_offset, &start64) ||
        start64 > std::numeric_limits<std::size_t>::max()) {
      return fail("profile output offset overflow");
    }
    // Kept for platforms whose size type is narrower than 64 bits.
    if (slice.size > std::numeric_limits<std::size_t>::max()) return fail("profile output size exceeds usize");
    std::size_t start = static_cast<std::size_t>(start64);
    std::size_t end;
    if (__builtin_add_overflow(start, static_cast<std::size_t>(slice.size), &end)) {
      return fail("profile output range overflow");
    }
    // This is the check that keeps the reads below inside runtime_output; start and end were
    // already proved not to wrap.
    if (end > runtime_output.size()) return fail("profile binding exceeds runtime output");

    // Little-endian 32-bit counters at any alignment.
    counters.resize(samples);
    const std::uint8_t* bytes = runtime_output.data() + start;
    for (std::size_t i = 0; i < samples; ++i) {
      const std::uint8_t* p = bytes + 4 * i;
      counters[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                    std::uint32_t{p[3]} << 24;
    }

    // Tiles appear in the order of the application's profile plans, not in the order of the
    // binding's slices.
    TileProfile& tile = report.tiles.emplace_back();
    tile.physical_tile = plan.physical_tile;
    tile.samples.reserve(steps);
    for (std::size_t i = 0; i < steps; ++i) {
      // Neighbouring samples share a counter: the end of sample i is the start of sample i + 1.
      tile.samples.push_back(CycleSample{plan.steps[i], counters[i], counters[i + 1]});
    }
  }
  return report;
}

}  // namespace

// The work is done by synthesize, run under guarded_expected. Synthesize's own checks come back as
// invalid errors through fail.
std::expected<ProfileReport, PackageError> Application::profile_report(std::span<const std::uint8_t> runtime_output,
                                                                       std::uint64_t clock_hz) const {
  return detail::guarded_expected<std::expected<ProfileReport, PackageError>>(
      [&] { return synthesize(*this, runtime_output, clock_hz); });
}

}  // namespace vorn_package
