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
#include "codec/write_walk.hpp"
#include "operations/synthesis.hpp"

namespace vorn_package {

namespace {

namespace report_schema = profile_capnp;
using detail::kStructWords;

// The reader behind a view, for copying what it views.
struct Peek : StructView {
  static constexpr capnp::AnyStruct::Reader StructView::*kReader = &Peek::reader_;
};
capnp::AnyStruct::Reader reader_of(const StructView& view) { return view.*Peek::kReader; }

constexpr std::uint64_t kTableBytes = 8;  // one segment: its count - 1 and its size in words

// The message's words: the root, the tiles, their samples, and each
// sample's copy of its step (what Cap'n Proto's deep copy allocates, which
// is the step's total size: its sections, texts and lists).
std::uint64_t message_words(const PackageView& app) {
  std::uint64_t words = 1 + kStructWords<report_schema::Profile>;
  auto plans = app.profile_tiles();
  words += 1 + plans.size() * kStructWords<report_schema::TileProfile>;
  for (TileProfilePlanView plan : plans) {
    auto steps = plan.steps();
    words += 1 + steps.size() * kStructWords<report_schema::CycleSample>;
    for (ProfileStepView step : steps) words += reader_of(step).totalSize().wordCount;
  }
  return words;
}

}  // namespace

std::expected<std::uint64_t, PackageError> profile_report_size(const PackageView& app,
                                                               std::span<const std::uint8_t> runtime_output) {
  return detail::guarded<detail::Result<std::uint64_t>>([&]() -> detail::Result<std::uint64_t> {
    if (auto starts = detail::counter_starts(app, runtime_output); !starts) return std::unexpected(starts.error());
    const std::uint64_t words = message_words(app);
    if (words > UINT32_MAX) return detail::invalid("a profile report of {} words is more than one message holds", words);
    return kTableBytes + words * 8;
  });
}

std::expected<std::uint64_t, PackageError> write_profile_report(const PackageView& app,
                                                                std::span<const std::uint8_t> runtime_output,
                                                                std::uint64_t clock_hz, std::span<std::uint8_t> out) {
  return detail::guarded<detail::Result<std::uint64_t>>([&]() -> detail::Result<std::uint64_t> {
    auto starts = detail::counter_starts(app, runtime_output);
    if (!starts) return std::unexpected(starts.error());
    const std::uint64_t words = message_words(app);
    if (words > UINT32_MAX) return detail::invalid("a profile report of {} words is more than one message holds", words);
    if (out.size() < kTableBytes + words * 8 || reinterpret_cast<std::uintptr_t>(out.data()) % 8 != 0) {
      return detail::invalid("the report takes {} bytes aligned to 8, not {} at {}", kTableBytes + words * 8,
                             out.size(), fmt::ptr(out.data()));
    }
    auto* segment = reinterpret_cast<capnp::word*>(out.data() + kTableBytes);
    // A count beyond `words` throws here rather than writing past `out`.
    capnp::FlatMessageBuilder message(kj::arrayPtr(segment, static_cast<std::size_t>(words)));
    auto root = message.initRoot<report_schema::Profile>();
    root.setSchemaVersion(kProfileSchemaVersion);
    root.setClockHz(clock_hz);
    auto plans = app.profile_tiles();
    auto tiles = root.initTiles(static_cast<unsigned>(plans.size()));
    std::size_t index = 0;
    for (TileProfilePlanView plan : plans) {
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
    const auto segments = message.getSegmentsForOutput();
    const std::uint32_t used = static_cast<std::uint32_t>(segments[0].size());
    const std::uint32_t table[2] = {0, used};
    std::memcpy(out.data(), table, sizeof table);
    return kTableBytes + std::uint64_t{used} * 8;
  });
}

}  // namespace vorn_package
