// A report's samples on their tiles' time lines, for the commands that draw
// or trace them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/cli.hpp"

namespace cli {

// Times need a clock: a report of 0 Hz ends the command.
void require_clock(const ProfileReportView& report, const std::string& path);

// The samples of one tile placed on its time line (SampleTimeline), in
// cycles from the tile's first sample.
struct TimedSample {
  CycleSampleView sample;
  std::uint64_t start;
  std::uint64_t end;
};
std::vector<TimedSample> timed_samples(const TileProfileView& tile);

}  // namespace cli
