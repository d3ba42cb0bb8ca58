// The timeline of a run as a picture (SVG): one row per tile along the run's
// time, each step coloured by its kind. Its size follows what it can show,
// not the length of the run.
#pragma once

#include <cstddef>
#include <string>

#include <vorn_package/views.hpp>

namespace cli {

struct TimelinePicture {
  std::string svg;
  std::size_t tiles = 0;
  double span_us = 0;  // the longest tile's time line
};

// Ends the command when the report has no clock.
TimelinePicture timeline_svg(const vorn_package::ProfileReportView& report, const std::string& path);

}  // namespace cli
