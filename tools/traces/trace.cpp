// What both trace writers share: time in nanoseconds, exactly, and the check
// that a report's run fits a trace.

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "traces/trace.hpp"

#include "core/worker_reports.hpp"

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
  // Each tile's length on a thread of the library's; the first too long, in
  // the report's order, is the one named.
  const std::size_t n = source.report.tiles().size();
  const unsigned workers = workers_for(n);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> lengths(workers);  // tile, cycles
  WorkerReports reports(source.report, workers);
  run_in_order(
      "measuring the tiles", n,
      [&](std::size_t index, unsigned worker) {
        const TileProfileView tile = reports[worker].tiles()[index];
        SampleTimeline line;
        if (source.tiles.contains(tile.physical_tile())) {
          for (CycleSampleView s : tile.samples()) line.place(s.start_cycle(), s.end_cycle());
        }
        lengths[worker] = {tile.physical_tile(), line.now()};
      },
      [&](std::size_t, unsigned worker) {
        const auto [tile, cycles] = lengths[worker];
        if (exact_ns(cycles, clock_hz) > kMaxTraceNs) {
          fail(kInvalid, path,
               fmt::format("tile {} runs for {} cycles, longer than a trace can show at {} Hz", tile, cycles,
                           clock_hz));
        }
      });
}

std::vector<SummaryTrack> summary_tracks(const ProfileReportView& report) {
  struct Span {
    std::uint64_t begin = UINT64_MAX;
    std::uint64_t end = 0;
  };
  // Each worker keeps the spans of the tiles it reads; the earliest begin
  // and the latest end are the same whichever worker saw which tile.
  using Spans = absl::flat_hash_map<std::uint64_t, Span>;
  struct Seen {
    Spans phases, epochs;
  };
  const std::size_t n = report.tiles().size();
  const unsigned workers = workers_for(n);
  std::vector<Seen> seen(workers);
  WorkerReports reports(report, workers);
  auto widen = [](Span& s, std::uint64_t begin, std::uint64_t end) {
    s.begin = std::min(s.begin, begin);
    s.end = std::max(s.end, end);
  };
  run_in_order(
      "finding the supersteps", n,
      [&](std::size_t index, unsigned worker) {
        Seen& mine = seen[worker];
        // A tile's samples come in runs of one superstep, and of one epoch:
        // each span is looked up when its key changes.
        Span* phase = nullptr;
        Span* epoch = nullptr;
        std::uint64_t phase_key = 0, epoch_key = 0;
        for (const TimedSample& t : timed_samples(reports[worker].tiles()[index])) {
          const ProfileStepView step = t.sample.step();
          if (!phase || step.phase() != phase_key) phase = &mine.phases[phase_key = step.phase()];
          if (!epoch || step.epoch() != epoch_key) epoch = &mine.epochs[epoch_key = step.epoch()];
          widen(*phase, t.start, t.end);
          widen(*epoch, t.start, t.end);
        }
      },
      [](std::size_t, unsigned) {});
  std::map<std::uint64_t, Span> phases, epochs;
  for (Seen& mine : seen) {
    for (const auto& [key, span] : mine.phases) widen(phases[key], span.begin, span.end);
    for (const auto& [key, span] : mine.epochs) widen(epochs[key], span.begin, span.end);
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

const std::vector<SummaryTrack>& summaries_of(const TraceSource& source, std::vector<SummaryTrack>& made) {
  if (source.summaries) return *source.summaries;
  made = summary_tracks(source.report);
  return made;
}

namespace {

class CountingSink final : public ByteSink {
 public:
  void write(std::string_view bytes) override { count += bytes.size(); }
  std::uint64_t count = 0;
};

// Samples of the selected supersteps on these tiles.
std::uint64_t samples_in(const TraceSource& source, const std::vector<std::uint32_t>& tiles) {
  const std::size_t n = source.report.tiles().size();
  const unsigned workers = workers_for(n);
  std::vector<std::uint64_t> counted(workers);
  WorkerReports reports(source.report, workers);
  const absl::flat_hash_set<std::uint32_t> wanted(tiles.begin(), tiles.end());
  run_in_order(
      {}, n,
      [&](std::size_t index, unsigned worker) {
        const TileProfileView tile = reports[worker].tiles()[index];
        if (!wanted.contains(tile.physical_tile())) return;
        const CycleSampleViews samples = tile.samples();
        if (source.supersteps.all()) {
          counted[worker] += samples.size();
          return;
        }
        for (CycleSampleView s : samples) counted[worker] += source.supersteps.contains(s.step().phase());
      },
      [](std::size_t, unsigned) {});
  return std::accumulate(counted.begin(), counted.end(), std::uint64_t{0});
}

std::string numbers_text(const std::vector<std::uint32_t>& tiles) {
  std::string text;
  for (std::uint32_t t : tiles) {
    if (!text.empty()) text += ',';
    text += std::to_string(t);
  }
  return text;
}

}  // namespace

std::uint64_t estimate_trace_bytes(const TraceSource& source, TraceFormat format) {
  std::vector<SummaryTrack> made;
  const std::vector<SummaryTrack>& summaries = summaries_of(source, made);
  auto written = [&](const std::vector<std::uint32_t>& tiles) {
    const TraceSource part{source.report, TileSelection(numbers_text(tiles)), source.supersteps, &summaries, {}};
    CountingSink sink;
    if (format == TraceFormat::Perfetto) {
      write_perfetto_trace(part, sink);
    } else {
      write_json_trace(part, sink);
    }
    return sink.count;
  };
  std::vector<std::uint32_t> selected;
  for (TileProfileView tile : source.report.tiles()) {
    if (source.tiles.contains(tile.physical_tile())) selected.push_back(tile.physical_tile());
  }
  constexpr std::size_t kSampled = 16;
  if (selected.size() <= kSampled) return written(selected);
  // Two traces, of 16 tiles and of every other one of them: what a trace
  // takes whatever its tiles (its header, the summary tracks), and what
  // each sample takes beside it.
  std::vector<std::uint32_t> some, half;
  for (std::size_t i = 0; i < kSampled; ++i) some.push_back(selected[i * (selected.size() - 1) / (kSampled - 1)]);
  for (std::size_t i = 0; i < some.size(); i += 2) half.push_back(some[i]);
  const double a = static_cast<double>(written(some)), b = static_cast<double>(written(half));
  const double per_tile = (a - b) / static_cast<double>(some.size() - half.size());
  const double fixed = std::max(0.0, a - per_tile * static_cast<double>(some.size()));
  const std::uint64_t sampled = samples_in(source, some), all = samples_in(source, selected);
  const double each = sampled ? (a - fixed) / static_cast<double>(sampled) : per_tile;
  const double tiles_part = sampled ? each * static_cast<double>(all) : each * static_cast<double>(selected.size());
  return static_cast<std::uint64_t>(fixed + tiles_part);
}

}  // namespace cli
