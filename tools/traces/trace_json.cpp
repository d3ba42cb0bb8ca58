// The trace in Chrome's trace event JSON: each slice a begin/end pair whose
// stamps are exact text, read by Perfetto, chrome://tracing and speedscope.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/worker_reports.hpp"
#include "render/text.hpp"
#include "traces/trace.hpp"

namespace cli {
namespace {

// A step's slice: its name, category and args, the args named as kStepArgs
// names them (held to it at compile time), written by one literal format.
constexpr std::string_view kStepFormat =
    R"(,"name":{},"cat":"{}","args":{{"operation":{},"kernel":{},"local_index":{},"phase":{},)"
    R"("epoch":{},"exchange_event_cycles":{},"start_cycle":{},"end_cycle":{},"cycles":{})";

constexpr bool names_in_order(std::string_view format) {
  std::size_t at = 0;
  for (std::string_view name : kStepArgs) {
    at = format.find(name, at);
    if (at == std::string_view::npos || format[at - 1] != '"' || format.substr(at + name.size(), 2) != "\":") {
      return false;
    }
    at += name.size();
  }
  return true;
}
static_assert(names_in_order(kStepFormat));

__extension__ typedef unsigned __int128 u128;  // cycles x 10^12 needs more than 64 bits

// A time on a tile's time line as trace text: microseconds with six
// decimals, computed exactly from whole cycles and rounded once. The same
// cycle count always gives the same text and a later one never a smaller
// number, so a viewer that parses these as doubles sees a slice end exactly
// where the next one starts, never after it.
void append_us(std::string& out, std::uint64_t cycles, std::uint64_t clock_hz) {
  const u128 picos = (static_cast<u128>(cycles) * 1000000000000u + clock_hz / 2) / clock_hz;
  const auto whole = static_cast<std::uint64_t>(picos / 1000000u);
  auto fraction = static_cast<std::uint32_t>(picos % 1000000u);
  fmt::format_to(std::back_inserter(out), "{}", whole);
  if (fraction != 0) {
    int digits = 6;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    fmt::format_to(std::back_inserter(out), ".{:0{}}", fraction, digits);
  }
}

// A tile's thread and its slices, appended to `line`; the slices written.
std::size_t write_tile(const TileProfileView& tile, const TileSelection& supersteps, std::uint64_t clock_hz,
                       std::string& part) {
  const std::uint32_t tid = tile.physical_tile();
  std::size_t slices = 0;
  // Each step is formatted into a short line of its own, kept in cache,
  // then appended.
  std::string line;
  // Slices are begin/end pairs with explicit stamps rather than a start and a
  // duration: a viewer adding two rounded doubles may end a slice a hair after
  // the next one starts, and then draws every step nested in the one before.
  auto stamp = [&](char phase, std::uint64_t cycles) {
    fmt::format_to(std::back_inserter(line), R"(,{{"ph":"{}","pid":0,"tid":{},"ts":)", phase, tid);
    append_us(line, cycles, clock_hz);
  };
  fmt::format_to(std::back_inserter(part),
                 R"(,{{"ph":"M","pid":0,"tid":{0},"name":"thread_name","args":{{"name":"tile {0}"}}}})"
                 R"(,{{"ph":"M","pid":0,"tid":{0},"name":"thread_sort_index","args":{{"sort_index":{0}}}}})",
                 tid);
  for_each_step(tile, supersteps, [&](const TimedSample& t, const ProfileStepView& step,
                                      std::span<const ActivitySlice> activities) {
    const std::string_view operation = step.operation(), kernel = step.kernel();
    // Some viewers match an end to its begin by name, so both carry it.
    const std::string name = json_string(slice_name(operation, kernel));
    line.clear();
    stamp('B', t.start);
    fmt::format_to(std::back_inserter(line), kStepFormat, name, to_string(step.kind()), json_string(operation),
                   json_string(kernel), step.local_index(), step.phase(), step.epoch(), step.exchange_event_cycles(),
                   t.sample.start_cycle(), t.sample.end_cycle(), t.end - t.start);
    for (ProfileMetadataView m : step.metadata()) {
      line += ',';
      line += json_string(fmt::format("{}{}", kMetadataPrefix, m.name()));
      line += ':';
      line += json_string(m.value());
    }
    line += "}}";
    for (const ActivitySlice& a : activities) {
      const char* kind = to_string(a.activity.kind());
      stamp('B', t.start + a.begin);
      fmt::format_to(std::back_inserter(line), R"(,"name":"{}","cat":"exchange","args":{{"start_cycle":{},"end_cycle":{}}}}})",
                     kind, a.activity.start_cycle(), a.activity.end_cycle());
      stamp('E', t.start + a.end);
      fmt::format_to(std::back_inserter(line), R"(,"name":"{}"}})", kind);
      ++slices;
    }
    stamp('E', t.end);
    line += R"(,"name":)";
    line += name;
    line += '}';
    part += line;
    ++slices;
  });
  return slices;
}

}  // namespace

std::size_t write_json_trace(const TraceSource& source, ByteSink& out) {
  const std::uint64_t clock_hz = source.report.clock_hz();
  out.write(R"({"displayTimeUnit":"ns","otherData":{"source":"vorn-package","clock_hz":)");
  out.write(std::to_string(clock_hz));
  out.write(R"(},"traceEvents":[)");
  out.write(fmt::format(R"({{"ph":"M","pid":0,"tid":0,"name":"process_name","args":{{"name":{}}}}})",
                        json_string(kDeviceTrackName)));
  std::string line;
  std::size_t slices = 0;
  // The summary tracks first, above the tiles: threads numbered past any
  // tile's, sorted before them.
  std::uint64_t summary_tid = std::uint64_t{1} << 32;
  std::int64_t sort_index = -2;
  std::vector<SummaryTrack> made;
  for (const SummaryTrack& track : summaries_of(source, made)) {
    line = fmt::format(R"(,{{"ph":"M","pid":0,"tid":{0},"name":"thread_name","args":{{"name":"{1}"}}}})"
                       R"(,{{"ph":"M","pid":0,"tid":{0},"name":"thread_sort_index","args":{{"sort_index":{2}}}}})",
                       summary_tid, track.name, sort_index++);
    for (const SummarySlice& slice : track.slices) {
      fmt::format_to(std::back_inserter(line), R"(,{{"ph":"B","pid":0,"tid":{},"ts":)", summary_tid);
      append_us(line, slice.begin, clock_hz);
      fmt::format_to(std::back_inserter(line), R"(,"name":"{}","cat":"summary","args":{{)", slice.name);
      const auto args = summary_args(slice.group);
      bool first = true;
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (!args[i]) continue;
        fmt::format_to(std::back_inserter(line), R"({}"{}":{})", first ? "" : ",", kSummaryArgs[i], *args[i]);
        first = false;
      }
      fmt::format_to(std::back_inserter(line), R"(}}}},{{"ph":"E","pid":0,"tid":{},"ts":)", summary_tid);
      append_us(line, slice.end, clock_hz);
      fmt::format_to(std::back_inserter(line), R"(,"name":"{}"}})", slice.name);
    }
    out.write(line);
    ++summary_tid;
  }
  // Each tile's events depend on it alone: the library's threads write
  // tiles side by side, each through its own reader of the report, and the
  // tiles go out in the report's order.
  std::vector<std::size_t> selected;  // indices in the report
  std::size_t index = 0;
  for (TileProfileView tile : source.report.tiles()) {
    if (source.tiles.contains(tile.physical_tile())) selected.push_back(index);
    ++index;
  }
  const unsigned workers = workers_for(selected.size());
  std::vector<std::string> parts(workers);
  std::vector<std::size_t> counted(workers);
  WorkerReports reports(source.report, workers);
  run_in_order(
      source.task, selected.size(),
      [&](std::size_t k, unsigned worker) {
        const TileProfileView tile = reports[worker].tiles()[selected[k]];
        std::string& line = parts[worker];
        line.clear();
        counted[worker] += write_tile(tile, source.supersteps, clock_hz, line);
      },
      [&](std::size_t, unsigned worker) { out.write(parts[worker]); });
  for (std::size_t n : counted) slices += n;
  out.write("]}\n");
  return slices;
}

}  // namespace cli
