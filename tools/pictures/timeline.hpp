// The timeline of a run as a picture (SVG): one row per tile along the run's
// time, each step coloured by its kind. Its size follows what it can show,
// not the length of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <vorn_package/views.hpp>

namespace cli {

struct TimelinePicture {
  std::string svg;
  std::size_t tiles = 0;
  double span_us = 0;  // the longest tile's time line
};

// Where the report's samples lie on their tiles' time lines (SampleTimeline),
// in the report's order, for a caller that has read them already: a sample
// ends at start + cycles.
struct PlacedSamples {
  std::span<const std::uint64_t> start;
  std::span<const std::uint32_t> cycles;
  std::span<const std::int32_t> kind;
};

// Ends the command when the report has no clock. With `placed`, a picture
// of many tiles is drawn from it rather than from the file.
TimelinePicture timeline_svg(const vorn_package::ProfileReportView& report, const std::string& path,
                             const PlacedSamples* placed = nullptr);

}  // namespace cli
