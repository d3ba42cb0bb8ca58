// The profile report as the readers walk it (see common/read_walk.hpp), in
// the order of the reader. ProfileReport::read decodes with it,
// ProfileReportView::open checks with it.
#pragma once

#include <vorn_package/format.hpp>
#include <vorn_package/profile.capnp.h>

#include "codec/file_kind.hpp"
#include "codec/read_walk.hpp"

namespace vorn_package::detail {

namespace report_schema = vorn_package::profile_capnp;

// A package is refused first: its header's version sits where a report's
// does, and it would read as a report of nonsense.
template <class Mode>
void walk_report_header(report_schema::Profile::Reader root, Mode&) {
  if (is_package_root(capnp::AnyStruct::Reader(root))) raise(invalid("{}", kPackageNotReport));
  const std::uint32_t version = root.getSchemaVersion();
  if (version < kOldestProfileSchemaVersion || version > kProfileSchemaVersion) {
    raise(invalid("unsupported profile schema version {}", version));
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
  walk_long_list(root.getTiles(), m, report.tiles, walk_tile_profile<Mode>, [](capnp::MessageReader& reader) {
    return reader.getRoot<report_schema::Profile>().getTiles();
  });
  report.clock_hz = root.getClockHz();
}

}  // namespace vorn_package::detail
