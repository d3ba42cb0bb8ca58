// The walk over a profile report message, in the order of the reader. Written
// once over the mode (walk.hpp): ProfileReport::read decodes with it,
// ProfileReportView::open checks with it.
#pragma once

#include <fmt/format.h>

#include "framing.hpp"
#include "profile.capnp.h"
#include "walk.hpp"

namespace vorn_package::detail {

namespace report_schema = vorn_package::profile_capnp;

template <class Mode>
void walk_report_header(report_schema::Profile::Reader root, Mode&) {
  std::uint32_t version = root.getSchemaVersion();
  if (version < 1 || version > kProfileSchemaVersion) {
    throw Failure{PackageError::invalid(fmt::format("unsupported profile schema version {}", version))};
  }
}

template <class Mode>
void walk_sample(report_schema::CycleSample::Reader s, Mode& m, CycleSample& sample) {
  walk_step(s.getStep(), m, sample.step);
  sample.start_cycle = s.getStartCycle();
  sample.end_cycle = s.getEndCycle();
}

template <class Mode>
void walk_tile_profile(report_schema::TileProfile::Reader t, Mode& m, TileProfile& tile) {
  walk_list(t.getSamples(), m, tile.samples, walk_sample<Mode>);
  tile.physical_tile = t.getPhysicalTile();
}

template <class Mode>
void walk_report(report_schema::Profile::Reader root, Mode& m, ProfileReport& report) {
  walk_list(root.getTiles(), m, report.tiles, walk_tile_profile<Mode>);
  report.clock_hz = root.getClockHz();
}

}  // namespace vorn_package::detail
