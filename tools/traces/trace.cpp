// What both trace writers share: time in nanoseconds, exactly, and the check
// that a report's run fits a trace.

#include <map>
#include <memory>
#include <tuple>

#include <fmt/format.h>

#include "traces/trace.hpp"

namespace cli {
namespace {

__extension__ typedef unsigned __int128 u128;

// A trace's timestamps are signed 64-bit nanoseconds in Perfetto.
constexpr std::uint64_t kMaxTraceNs = INT64_MAX;

u128 exact_ns(std::uint64_t cycles, std::uint64_t clock_hz) {
  return (static_cast<u128>(cycles) * 1000000000u + clock_hz / 2) / clock_hz;
}

}  // namespace

std::uint64_t cycles_to_ns(std::uint64_t cycles, std::uint64_t clock_hz) {
  // In 64 bits while they suffice (runs of up to 2^64 / 10^9 cycles), which
  // is much faster than a division of 128 bits.
  if (cycles <= (UINT64_MAX - clock_hz / 2) / 1000000000u) return (cycles * 1000000000u + clock_hz / 2) / clock_hz;
  return static_cast<std::uint64_t>(exact_ns(cycles, clock_hz));
}

void check_traceable(const TraceSource& source, const std::string& path) {
  require_clock(source.report, path);
  std::vector<std::uint32_t> present;
  for (TileProfileView tile : source.report.tiles()) present.push_back(tile.physical_tile());
  source.tiles.require_in(present, path);
  const std::uint64_t clock_hz = source.report.clock_hz();
  for (TileProfileView tile : source.report.tiles()) {
    if (!source.tiles.contains(tile.physical_tile())) continue;
    SampleTimeline line;
    for (CycleSampleView s : tile.samples()) line.place(s.start_cycle(), s.end_cycle());
    if (exact_ns(line.now(), clock_hz) > kMaxTraceNs) {
      fail(kInvalid, path,
           fmt::format("tile {} runs for {} cycles, longer than a trace can show at {} Hz", tile.physical_tile(),
                       line.now(), clock_hz));
    }
  }
}

std::vector<SummaryTrack> summary_tracks(const ProfileReportView& report) {
  struct Span {
    std::uint64_t begin = UINT64_MAX;
    std::uint64_t end = 0;
  };
  std::map<std::uint64_t, Span> phases, epochs;
  for (TileProfileView tile : report.tiles()) {
    for (const TimedSample& t : timed_samples(tile)) {
      const ProfileStepView step = t.sample.step();
      for (auto [groups, key] : {std::pair{&phases, std::uint64_t{step.phase()}}, {&epochs, std::uint64_t{step.epoch()}}}) {
        Span& s = (*groups)[key];
        s.begin = std::min(s.begin, t.start);
        s.end = std::max(s.end, t.end);
      }
    }
  }
  std::vector<SummaryTrack> tracks;
  for (auto [name, slice, groups, by] : {std::tuple{"supersteps", "superstep", &phases, AnalysisKey::Phase},
                                         std::tuple{"epochs", "epoch", &epochs, AnalysisKey::Epoch}}) {
    std::map<std::uint64_t, ImbalanceRow> rows;
    if (auto analysed = imbalance(report, by)) {
      for (ImbalanceRow& r : *analysed) rows.emplace(std::get<std::uint64_t>(r.key), std::move(r));
    }
    SummaryTrack track{name, {}};
    std::uint64_t free_from = 0;
    for (const auto& [key, span] : *groups) {
      SummarySlice s{fmt::format("{} {}", slice, key), std::max(span.begin, free_from), 0, {}};
      s.end = std::max(span.end, s.begin);
      free_from = s.end;
      if (auto row = rows.find(key); row != rows.end()) s.group = row->second;
      track.slices.push_back(std::move(s));
    }
    tracks.push_back(std::move(track));
  }
  return tracks;
}

}  // namespace cli
