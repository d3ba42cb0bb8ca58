// Traces of a profile report: one track per tile, each step a slice with its
// exchange activities nested in it, in two formats (Chrome's trace event
// JSON, and Perfetto's native protobuf trace). Both are written as they are
// made, tile by tile, to a byte sink, and share one time base: whole cycles
// on each tile's time line (SampleTimeline), converted to time in integer
// arithmetic and rounded once, so that no slice ends after the next one on
// its track begins in either format.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn_package/vorn_package.hpp>

#include "core/cli.hpp"
#include "core/tile_selection.hpp"
#include "core/timing.hpp"

namespace cli {

// Where a trace goes: a file (Output), or memory.
class ByteSink {
 public:
  virtual void write(std::string_view bytes) = 0;

 protected:
  ~ByteSink() = default;
};

class StringSink final : public ByteSink {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

enum class TraceFormat { Json, Perfetto };

struct SummaryTrack;

// What a trace shows of a report: the tiles selected, the supersteps whose
// samples it holds (every one when empty; the summary tracks stay whole,
// and samples keep their place on the run's time line), and the summary
// tracks when made already (one pass over the report, kept for every
// writer that runs).
struct TraceSource {
  const ProfileReportView& report;
  TileSelection tiles;
  TileSelection supersteps = {};
  const std::vector<SummaryTrack>* summaries = nullptr;
  // What the progress of writing it is called (none: no progress).
  std::string_view task = "writing the trace";
};

// Refuses a report a trace cannot show: no clock, or a tile whose run lasts
// longer than a trace's timestamps reach (2^63 - 1 ns, about 292 years; a
// report of a real run is far below, a damaged one may not be).
void check_traceable(const TraceSource& source, const std::string& path);

// Writes the trace and returns the number of slices (steps and activities).
std::size_t write_json_trace(const TraceSource& source, ByteSink& out);
std::size_t write_perfetto_trace(const TraceSource& source, ByteSink& out);

// An exchange activity as a slice nested in its step: cycles from the
// step's start, clipped to the step and to the activities before it.
struct ActivitySlice {
  ProfileExchangeActivityView activity;
  std::uint64_t begin;
  std::uint64_t end;
};

// Calls step(timed, its step, activities) for each sample of the tile in
// order (of the supersteps selected), with the sample on the tile's time
// line and its activities as they nest. The step is read once per sample.
template <class Step>
void for_each_step(const TileProfileView& tile, const TileSelection& supersteps, Step&& step) {
  std::vector<ActivitySlice> activities;
  const bool every_superstep = supersteps.all();
  for (const TimedSample& t : timed_samples(tile)) {
    const ProfileStepView planned = t.sample.step();
    if (!every_superstep && !supersteps.contains(planned.phase())) continue;
    const std::uint64_t duration = t.end - t.start;
    activities.clear();
    for (ProfileExchangeActivityView a : planned.exchange_activities()) {
      const std::uint64_t begin = std::min<std::uint64_t>(a.start_cycle(), duration);
      const std::uint64_t end =
          std::min<std::uint64_t>(begin + static_cast<std::uint32_t>(a.end_cycle() - a.start_cycle()), duration);
      activities.push_back(ActivitySlice{a, begin, end});
    }
    std::stable_sort(activities.begin(), activities.end(),
                     [](const ActivitySlice& a, const ActivitySlice& b) { return a.begin < b.begin; });
    std::uint64_t free_from = 0;
    for (ActivitySlice& a : activities) {
      a.begin = std::max(a.begin, free_from);
      a.end = std::max(a.end, a.begin);
      free_from = a.end;
    }
    step(t, planned, std::span<const ActivitySlice>(activities));
  }
}

// A step's slice name: its operation, or its kernel when it has none.
inline std::string_view slice_name(std::string_view operation, std::string_view kernel) {
  return operation.empty() ? kernel : operation;
}

// The summary tracks both traces carry above the tiles: "supersteps" (a
// slice per phase, "superstep N") and "epochs" (per epoch, "epoch N"), each
// slice from the earliest begin of a sample of its group on any tile to the
// latest end, on the tiles' time lines, with the group's imbalance; a slice
// begins no earlier than the one before it on its track ends.
struct SummarySlice {
  std::string name;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  ImbalanceRow group;
};
struct SummaryTrack {
  std::string_view name;
  std::vector<SummarySlice> slices;
};
std::vector<SummaryTrack> summary_tracks(const ProfileReportView& report);
// The source's summary tracks: made once, or made now.
const std::vector<SummaryTrack>& summaries_of(const TraceSource& source, std::vector<SummaryTrack>& made);

// The trace's size, estimated without writing it: the trace of a few tiles
// evenly spread over the selection (every one when few), written nowhere,
// and the rest of the run's samples at the bytes those took.
std::uint64_t estimate_trace_bytes(const TraceSource& source, TraceFormat format);

// The arguments of a step's slice, in both traces' order, and the prefix of
// its metadata's names ("meta.NAME"): a trace read back finds a step's
// values under the same names whichever format it is.
inline constexpr std::array<std::string_view, 9> kStepArgs = {
    "operation", "kernel", "local_index", "phase", "epoch", "exchange_event_cycles", "start_cycle", "end_cycle",
    "cycles"};
inline constexpr std::string_view kMetadataPrefix = "meta.";
// The track (process) that holds the summary tracks and the tiles.
inline constexpr std::string_view kDeviceTrackName = "vorn21 device";

// The arguments of a summary slice, in both traces' order.
inline constexpr std::array<std::string_view, 5> kSummaryArgs = {"straggler_tile", "imbalance_cycles", "busy_min",
                                                                 "busy_median", "busy_max"};
// A group without a straggler (no tile busy in it) has no straggler_tile
// argument.
inline std::array<std::optional<std::uint64_t>, 5> summary_args(const ImbalanceRow& g) {
  return {g.straggler_tile, g.imbalance_cycles, g.busy_min, g.busy_median, g.busy_max};
}

// A point on a time line, in cycles, as nanoseconds rounded to the nearest
// (check_traceable() has made sure it fits).
std::uint64_t cycles_to_ns(std::uint64_t cycles, std::uint64_t clock_hz);

}  // namespace cli
