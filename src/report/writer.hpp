// The profile report as the writer walks it (see common/write_walk.hpp), in
// the order that fixes its bytes. Steps are written by the same walk as the
// plans of a package.
#pragma once

#include <cstdint>
#include <vector>

#include <capnp/message.h>

#include <vorn_package/profile.capnp.h>
#include <vorn_package/records.hpp>

#include "codec/write_walk.hpp"

namespace vorn_package::detail {

namespace report_schema = vorn_package::profile_capnp;

template <class W>
void write_sample(W& w, StructOf<W, report_schema::CycleSample> b, const CycleSample& sample) {
  w.scalars(b, [&](auto sb) {
    sb.setStartCycle(sample.start_cycle);
    sb.setEndCycle(sample.end_cycle);
  });
  write_step<report_schema::ProfileStep>(
      w, w.template object<report_schema::ProfileStep>(b, [](auto sb) { return sb.initStep(); }), sample.step);
}

template <class W>
void write_tile_profile(W& w, StructOf<W, report_schema::TileProfile> b, const TileProfile& tile) {
  w.scalars(b, [&](auto tb) { tb.setPhysicalTile(tile.physical_tile); });
  w.template structs<report_schema::CycleSample>(
      b, tile.samples, "cycle samples", [](auto tb, unsigned n) { return tb.initSamples(n); }, write_sample<W>);
}

template <class W>
void write_report(W& w, const ProfileReport& report) {
  auto root = w.template root<report_schema::Profile>();
  w.scalars(root, [&](auto r) {
    r.setSchemaVersion(kProfileSchemaVersion);
    r.setClockHz(report.clock_hz);
  });
  w.template structs<report_schema::TileProfile>(
      root, report.tiles, "tile profiles", [](auto r, unsigned n) { return r.initTiles(n); }, write_tile_profile<W>);
}

// The segments the standard builder makes for the report (refusing what
// Cap'n Proto cannot encode), and the report built into a message.
std::vector<std::uint32_t> plan_report(const ProfileReport& report);
void build_report(capnp::MessageBuilder& message, const ProfileReport& report);

}  // namespace vorn_package::detail
