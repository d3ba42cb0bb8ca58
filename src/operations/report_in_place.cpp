// The profile report built in place: the message laid out in one segment
// of a size counted beforehand, each sample's step copied from the plan's
// (both schemas lay the step out alike) by Cap'n Proto's deep copy.

#include <vorn_package/report_in_place.hpp>

#include <cstring>

#include <capnp/any.h>
#include <capnp/message.h>

#include <vorn_package/application.capnp.h>
#include <vorn_package/profile.capnp.h>

#include "base/guard.hpp"
#include "base/parallel.hpp"
#include "codec/worker_lists.hpp"
#include "codec/write_walk.hpp"
#include "codec/placement.hpp"
#include "operations/report_in_place.hpp"
#include "operations/synthesis.hpp"

namespace vorn_package {

namespace {

namespace report_schema = profile_capnp;
constexpr std::string_view kWriting = "writing the report";
using detail::kStructWords;

// The reader behind a view, for copying what it views.
struct Peek : StructView {
  static constexpr capnp::AnyStruct::Reader StructView::*kReader = &Peek::reader_;
};
capnp::AnyStruct::Reader reader_of(const StructView& view) { return view.*Peek::kReader; }

// The message's segments: the root and the tiles' list, then each tile's
// samples with each sample's copy of its step (what Cap'n Proto's deep copy
// allocates, which is the step's total size: its sections, texts and
// lists). A report up to the largest segment (4 GiB) is one segment. A
// longer one continues in further segments of whole tiles: a tile that does
// not fit what is left of its segment opens the next one. Every segment is
// exactly as large as what it holds, so the builder, given segments of
// these sizes, finds no room in an earlier one and places every object
// where this count put it.
std::vector<std::uint32_t> message_segments(const PackageView& app, std::size_t max_words) {
  auto plans = app.profile_tiles();
  // Each tile's words, counted by the library's threads.
  std::vector<std::uint64_t> tile_words(plans.size());
  auto worker_plans = detail::package_profile_plans(app, detail::workers_for(plans.size()));
  detail::run_chunks("counting the report", plans.size(), [&](std::size_t begin, std::size_t end, unsigned worker) {
    for (std::size_t i = begin; i < end; ++i) {
      auto steps = worker_plans.at(worker, i).steps();
      std::uint64_t tile = 1 + steps.size() * kStructWords<report_schema::CycleSample>;
      for (ProfileStepView step : steps) tile += reader_of(step).totalSize().wordCount;
      tile_words[i] = tile;
    }
  });
  std::vector<std::uint64_t> words{1 + kStructWords<report_schema::Profile> + 1 +
                                   plans.size() * kStructWords<report_schema::TileProfile>};
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const TileProfilePlanView plan = plans[i];
    std::uint64_t tile = tile_words[i];
    // Past the first segment, a tile's samples lie behind the landing pad
    // of the far pointer from the tiles' list.
    if (words.size() > 1 || words.back() + tile > max_words) {
      if (tile + 1 > max_words) {
        detail::raise_capnp(fmt::format("cannot encode the samples of tile {}: {} words exceed the segment limit",
                                        plan.physical_tile(), tile));
      }
      if (words.size() == 1 || words.back() + tile + 1 > max_words) words.push_back(0);
      tile += 1;
    }
    words.back() += tile;
  }
  return {words.begin(), words.end()};
}

}  // namespace

namespace detail {

std::expected<std::uint64_t, PackageError> profile_report_size(const PackageView& app,
                                                               std::span<const std::uint8_t> runtime_output,
                                                               std::size_t max_segment_words) {
  return detail::guarded<detail::Result<std::uint64_t>>([&]() -> detail::Result<std::uint64_t> {
    if (auto starts = detail::counter_starts(app, runtime_output); !starts) return std::unexpected(starts.error());
    return detail::framed_size(message_segments(app, max_segment_words));
  });
}

std::expected<std::uint64_t, PackageError> write_profile_report(const PackageView& app,
                                                                std::span<const std::uint8_t> runtime_output,
                                                                std::uint64_t clock_hz, const Place& place,
                                                                std::size_t max_segment_words) {
  return detail::guarded<detail::Result<std::uint64_t>>([&]() -> detail::Result<std::uint64_t> {
    auto starts = detail::counter_starts(app, runtime_output);
    if (!starts) return std::unexpected(starts.error());
    const std::vector<std::uint32_t> segments = message_segments(app, max_segment_words);
    const std::uint64_t size = detail::framed_size(segments);
    const std::span<std::uint8_t> out = place(size);
    if (out.size() < size || reinterpret_cast<std::uintptr_t>(out.data()) % 8 != 0) {
      return detail::invalid("the report takes {} bytes aligned to 8, not {} at {}", size, out.size(),
                             fmt::ptr(out.data()));
    }
    detail::build_in_place(out, segments, [&](capnp::MessageBuilder& message) {
      auto root = message.initRoot<report_schema::Profile>();
      root.setSchemaVersion(kProfileSchemaVersion);
      root.setClockHz(clock_hz);
      auto plans = app.profile_tiles();
      auto tiles = root.initTiles(static_cast<unsigned>(plans.size()));
      std::size_t index = 0;
      detail::report_progress(kWriting, 0, plans.size());
      for (TileProfilePlanView plan : plans) {
        // One builder places every object in order: this pass is the
        // calling thread's alone.
        if (index % 64 == 0) detail::report_progress(kWriting, index, plans.size());
        const std::uint8_t* counters = runtime_output.data() + (*starts)[index];
        auto tile = tiles[static_cast<unsigned>(index++)];
        tile.setPhysicalTile(plan.physical_tile());
        auto steps = plan.steps();
        auto samples = tile.initSamples(static_cast<unsigned>(steps.size()));
        for (std::size_t i = 0; i < steps.size(); ++i) {
          auto sample = samples[static_cast<unsigned>(i)];
          sample.setStep(reader_of(steps[i]).as<report_schema::ProfileStep>());
          sample.setStartCycle(detail::counter_at(counters, i));
          sample.setEndCycle(detail::counter_at(counters, i + 1));
        }
      }
      detail::report_progress(kWriting, plans.size(), plans.size());
    });
    return size;
  });
}

}  // namespace detail

std::expected<std::uint64_t, PackageError> profile_report_size(const PackageView& app,
                                                               std::span<const std::uint8_t> runtime_output) {
  return detail::profile_report_size(app, runtime_output, detail::kMaxSegmentWords);
}

std::expected<std::uint64_t, PackageError> write_profile_report(const PackageView& app,
                                                                std::span<const std::uint8_t> runtime_output,
                                                                std::uint64_t clock_hz, std::span<std::uint8_t> out) {
  return detail::write_profile_report(
      app, runtime_output, clock_hz, [out](std::uint64_t) { return out; }, detail::kMaxSegmentWords);
}

std::expected<std::uint64_t, PackageError> write_profile_report(const PackageView& app,
                                                                std::span<const std::uint8_t> runtime_output,
                                                                std::uint64_t clock_hz, const Place& place) {
  return detail::write_profile_report(app, runtime_output, clock_hz, place, detail::kMaxSegmentWords);
}

}  // namespace vorn_package
