// The profile report built in place: the message laid out in segments of a
// size counted beforehand, each sample's step copied from the plan's (both
// schemas lay the step out alike) by Cap'n Proto's deep copy. On several
// threads, one builder lays out the tiles' places and each tile's samples
// are built apart and copied to their place.

#include <vorn_package/report_in_place.hpp>

#include <algorithm>
#include <cstring>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/orphan.h>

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
struct Layout {
  std::vector<std::uint32_t> segments;
  std::vector<std::uint64_t> tile_words;  // each tile's samples with their steps
};

Layout message_layout(const PackageView& app, std::size_t max_words) {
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
  return {{words.begin(), words.end()}, std::move(tile_words)};
}

// One tile's samples, each with the copy of its step, built by `samples`
// into a message of their own whose root is the list: laid out as the
// report's builder lays them out behind the list's pointer (Cap'n Proto
// allocates in order and points relatively), so the words behind the root
// pointer are the tile's words of the report.
template <class Samples>
void build_tile(kj::ArrayPtr<capnp::word> room, std::size_t steps, Samples&& samples) {
  std::fill(room.begin(), room.end(), capnp::word{});
  capnp::FlatMessageBuilder tile(room);
  samples(tile.getRoot<capnp::AnyPointer>().initAs<capnp::List<report_schema::CycleSample>>(
      static_cast<unsigned>(steps)));
  tile.requireFilled();
}

// A sample: the step copied from the plan's, and its two counters.
void set_sample(report_schema::CycleSample::Builder sample, const ProfileStepView& step, const std::uint8_t* counters,
                std::size_t i) {
  sample.setStep(reader_of(step).as<report_schema::ProfileStep>());
  sample.setStartCycle(detail::counter_at(counters, i));
  sample.setEndCycle(detail::counter_at(counters, i + 1));
}

}  // namespace

namespace detail {

std::expected<std::uint64_t, PackageError> profile_report_size(const PackageView& app,
                                                               std::span<const std::uint8_t> runtime_output,
                                                               std::size_t max_segment_words) {
  return detail::guarded<detail::Result<std::uint64_t>>([&]() -> detail::Result<std::uint64_t> {
    if (auto starts = detail::counter_starts(app, runtime_output); !starts) return std::unexpected(starts.error());
    return detail::framed_size(message_layout(app, max_segment_words).segments);
  });
}

std::expected<std::uint64_t, PackageError> write_profile_report(const PackageView& app,
                                                                std::span<const std::uint8_t> runtime_output,
                                                                std::uint64_t clock_hz, const Place& place,
                                                                std::size_t max_segment_words) {
  return detail::guarded<detail::Result<std::uint64_t>>([&]() -> detail::Result<std::uint64_t> {
    auto starts = detail::counter_starts(app, runtime_output);
    if (!starts) return std::unexpected(starts.error());
    const Layout layout = message_layout(app, max_segment_words);
    const std::uint64_t size = detail::framed_size(layout.segments);
    const std::span<std::uint8_t> out = place(size);
    if (out.size() < size || reinterpret_cast<std::uintptr_t>(out.data()) % 8 != 0) {
      return detail::invalid("the report takes {} bytes aligned to 8, not {} at {}", size, out.size(),
                             fmt::ptr(out.data()));
    }
    auto plans = app.profile_tiles();
    const unsigned workers = detail::workers_for(plans.size());
    // Where each tile's samples begin in the report (their list's tag).
    std::vector<capnp::word*> bodies(plans.size(), nullptr);
    detail::build_in_place(out, layout.segments, [&](capnp::MessageBuilder& message) {
      auto root = message.initRoot<report_schema::Profile>();
      root.setSchemaVersion(kProfileSchemaVersion);
      root.setClockHz(clock_hz);
      auto tiles = root.initTiles(static_cast<unsigned>(plans.size()));
      if (workers > 1) detail::report_progress(kWriting, 0, plans.size());
      std::size_t index = 0;
      for (TileProfilePlanView plan : plans) {
        const std::uint8_t* counters = runtime_output.data() + (*starts)[index];
        auto tile = tiles[static_cast<unsigned>(index)];
        tile.setPhysicalTile(plan.physical_tile());
        auto steps = plan.steps();
        auto samples = tile.initSamples(static_cast<unsigned>(steps.size()));
        if (workers == 1) {
          // One thread builds every object in order.
          if (index % 64 == 0) detail::report_progress(kWriting, index, plans.size());
          for (std::size_t i = 0; i < steps.size(); ++i) {
            set_sample(samples[static_cast<unsigned>(i)], steps[i], counters, i);
          }
        } else if (!steps.empty()) {
          // Only the tile's place is taken here: its list, and room for
          // the steps' copies behind it (the room's bytes are zeroed as the
          // placeholder goes, and Cap'n Proto never takes back what it
          // allocated). The library's threads build the samples below.
          bodies[index] = const_cast<capnp::word*>(reinterpret_cast<const capnp::word*>(
                              capnp::AnyStruct::Builder(samples[0]).getDataSection().begin())) -
                          1;
          const std::uint64_t list_words = 1 + steps.size() * kStructWords<report_schema::CycleSample>;
          if (layout.tile_words[index] < list_words) {
            detail::raise_capnp(fmt::format("the samples of tile {} do not fit the room counted for them",
                                            plan.physical_tile()));
          }
          // A blob holds less than 2^29 bytes: large room is taken in parts.
          constexpr std::uint64_t kPartWords = std::uint64_t{1} << 25;
          for (std::uint64_t left = layout.tile_words[index] - list_words; left != 0;) {
            const std::uint64_t part = std::min(left, kPartWords);
            message.getOrphanage().newOrphan<capnp::Data>(static_cast<unsigned>(part * sizeof(capnp::word)));
            left -= part;
          }
        }
        ++index;
      }
      if (workers == 1) detail::report_progress(kWriting, plans.size(), plans.size());
    });
    if (workers > 1) {
      // Each tile built on its own, in room of the worker's, and copied to
      // its place: every thread through its own reader of the package.
      auto worker_plans = detail::package_profile_plans(app, workers);
      std::vector<std::vector<capnp::word>> rooms(workers);
      detail::run_chunks(kWriting, plans.size(), [&](std::size_t begin, std::size_t end, unsigned worker) {
        for (std::size_t index = begin; index < end; ++index) {
          if (bodies[index] == nullptr) continue;
          auto steps = worker_plans.at(worker, index).steps();
          const std::uint8_t* counters = runtime_output.data() + (*starts)[index];
          std::vector<capnp::word>& room = rooms[worker];
          room.resize(1 + layout.tile_words[index]);
          build_tile(kj::arrayPtr(room.data(), room.size()), steps.size(), [&](auto samples) {
            for (std::size_t i = 0; i < steps.size(); ++i) {
              set_sample(samples[static_cast<unsigned>(i)], steps[i], counters, i);
            }
          });
          std::memcpy(bodies[index], room.data() + 1, layout.tile_words[index] * sizeof(capnp::word));
        }
      });
    }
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
