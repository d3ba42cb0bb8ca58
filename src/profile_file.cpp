// ProfileReport <-> profile report bytes. Steps go through the same encoder
// and decoder as the plans of a package.

#include <fmt/format.h>

#include "profile_codec.hpp"
#include "report_walk.hpp"

namespace vorn_package {
namespace {

namespace schema = vorn_package::profile_capnp;
using detail::Budget;
using detail::Failure;

// Runs first inside write's guard, so list lengths and steps are held to EncodeLimits before
// plan_report or put_report looks at the report.
void check_encodable(const ProfileReport& report) {
  using L = detail::EncodeLimits;
  L::list(report.tiles.size(), 2, "tile profiles");
  for (const TileProfile& tile : report.tiles) {
    L::list(tile.samples.size(), 2, "cycle samples");
    for (const CycleSample& sample : tile.samples) L::step(sample.step);
  }
}

}  // namespace

namespace detail {

// The report, in the order that fixes its bytes.
void put_report(capnp::MessageBuilder& message, const ProfileReport& report) {
  // The order of the init and set calls here is what plan_report replays. If one changes without
  // the other, the planned segment sizes no longer match the message actually built.
  auto root = message.initRoot<schema::Profile>();
  root.setSchemaVersion(kProfileSchemaVersion);
  root.setClockHz(report.clock_hz);
  // The narrowing to unsigned relies on check_encodable having bounded the tile count and each
  // sample count beforehand.
  auto tile_list = root.initTiles(static_cast<unsigned>(report.tiles.size()));
  for (unsigned i = 0; i < report.tiles.size(); ++i) {
    auto tb = tile_list[i];
    tb.setPhysicalTile(report.tiles[i].physical_tile);
    const auto& samples = report.tiles[i].samples;
    auto sample_list = tb.initSamples(static_cast<unsigned>(samples.size()));
    for (unsigned j = 0; j < samples.size(); ++j) {
      auto sb = sample_list[j];
      sb.setStartCycle(samples[j].start_cycle);
      sb.setEndCycle(samples[j].end_cycle);
      // Uses the same step encoder as a package's plans, so a sample's step has the same layout as
      // a plan step.
      write_step(sb.initStep(), samples[j].step);
    }
  }
}

// The allocations of put_report, in its order, without building.
std::vector<std::uint32_t> plan_report(const ProfileReport& report) {
  // Each call stands for one allocation of put_report, in its order: the root, the tile list, each
  // tile's sample list, then each sample's step object and what plan_step adds for its texts and
  // lists.
  SegmentPlan plan;
  auto root = plan.root(3);
  auto tiles = plan.structs(root, report.tiles.size(), 2);
  for (const TileProfile& tile : report.tiles) {
    auto samples = plan.structs(tiles, tile.samples.size(), 2);
    for (const CycleSample& sample : tile.samples) plan_step(plan, plan.object(samples, 7), sample.step);
  }
  return plan.sizes();
}

}  // namespace detail

namespace {

// The budget is sized from the input length and shared by framing and the walk. The header check
// comes before walk_report, so an unsupported schema version fails before any tile is decoded.
ProfileReport decode(std::span<const std::uint8_t> input) {
  Budget budget(input.size());
  detail::Framed framed = detail::frame_message(input, budget);
  capnp::FlatArrayMessageReader message(framed.words, capnp_reader_options());
  auto root = message.getRoot<schema::Profile>();
  detail::Decode mode{budget};
  detail::walk_report_header(root, mode);
  ProfileReport report;
  detail::walk_report(root, mode, report);
  return report;
}

}  // namespace

// Three steps in order: the limits are checked, the segment sizes are planned, then the message is
// built straight into output through put_report.
std::expected<void, PackageError> ProfileReport::write(std::vector<std::uint8_t>& output) const {
  return detail::guarded<void>([&] {
    check_encodable(*this);
    detail::write_message(output, detail::plan_report(*this),
                          [this](capnp::MessageBuilder& message) { detail::put_report(message, *this); });
  });
}

// Every failure inside decode, whether framing, version or the walk, comes back through guarded as
// a PackageError instead of a report.
std::expected<ProfileReport, PackageError> ProfileReport::read(std::span<const std::uint8_t> input) {
  return detail::guarded<ProfileReport>([&] { return decode(input); });
}

}  // namespace vorn_package
