/*
 * Places one tile's samples in order on a SampleTimeline and checks a report's clock before times
 * are derived from it.
 */
#include "core/timing.hpp"

namespace cli {

std::vector<TimedSample> timed_samples(const TileProfileView& tile) {
  auto samples = tile.samples();
  std::vector<TimedSample> out;
  out.reserve(samples.size());
  SampleTimeline line;
  for (CycleSampleView s : samples) {
    // The end is read from now() right after place(), so the calls must stay in sample order.
    const std::uint64_t start = line.place(s.start_cycle(), s.end_cycle());
    out.push_back(TimedSample{s, start, line.now()});
  }
  return out;
}

void require_clock(const ProfileReportView& report, const std::string& path) {
  if (report.clock_hz() == 0) fail(kInvalid, path, "the report's clock frequency is 0 Hz; times cannot be computed");
}

}  // namespace cli
