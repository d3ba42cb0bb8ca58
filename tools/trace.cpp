// trace: a profile report as a trace for Perfetto or chrome://tracing, one
// track per tile, each step a slice with its exchange activities nested in
// it.

#include <algorithm>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli.hpp"
#include "inputs.hpp"
#include "output.hpp"

namespace cli {
namespace {


// A time on a tile's time line as trace text: microseconds with six
// decimals, computed exactly from whole cycles and rounded once. The same
// cycle count always gives the same text and a later one never a smaller
// number, so a viewer that parses these as doubles sees a slice end exactly
// where the next one starts, never after it.
__extension__ typedef unsigned __int128 u128;  // cycles x 10^12 needs more than 64 bits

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

int trace(const std::string& path, const std::string& out_path, const std::string& tiles_arg) {
  auto opened = open_report(path);
  const ProfileReportView& report = opened->view;
  require_clock(report, path);
  const TileSelection selected = tiles_arg.empty() ? TileSelection() : TileSelection(tiles_arg);
  const std::uint64_t clock_hz = report.clock_hz();

  Output out(out_path);
  out.write(R"({"displayTimeUnit":"ns","otherData":{"source":"vorn-package","clock_hz":)");
  out.write(std::to_string(clock_hz));
  out.write(R"(},"traceEvents":[)");
  out.write(R"({"ph":"M","pid":0,"tid":0,"name":"process_name","args":{"name":"vorn21 device"}})");
  std::string line;
  std::size_t slices = 0;
  // Slices are begin/end pairs with explicit stamps rather than a start and a
  // duration: a viewer adding two rounded doubles may end a slice a hair after
  // the next one starts, and then draws every step nested in the one before.
  auto stamp = [&](char phase, std::uint32_t tid, std::uint64_t cycles) {
    fmt::format_to(std::back_inserter(line), R"(,{{"ph":"{}","pid":0,"tid":{},"ts":)", phase, tid);
    append_us(line, cycles, clock_hz);
  };
  struct Interval {
    std::uint64_t begin, end;
    ProfileExchangeActivityView activity;
  };
  std::vector<Interval> activities;
  for (TileProfileView tile : report.tiles()) {
    const std::uint32_t tid = tile.physical_tile();
    if (!selected.contains(tid)) continue;
    line = fmt::format(R"(,{{"ph":"M","pid":0,"tid":{0},"name":"thread_name","args":{{"name":"tile {0}"}}}})"
                       R"(,{{"ph":"M","pid":0,"tid":{0},"name":"thread_sort_index","args":{{"sort_index":{0}}}}})",
                       tid);
    out.write(line);
    for (const TimedSample& t : timed_samples(tile)) {
      const ProfileStepView step = t.sample.step();
      const std::string_view operation = step.operation(), kernel = step.kernel();
      const std::uint64_t duration = t.end - t.start;
      // Some viewers match an end to its begin by name, so both carry it.
      const std::string name = json_string(operation.empty() ? kernel : operation);
      line.clear();
      stamp('B', tid, t.start);
      fmt::format_to(std::back_inserter(line),
                     R"(,"name":{},"cat":"{}","args":{{"operation":{},"kernel":{},"local_index":{},"phase":{},)"
                     R"("epoch":{},"exchange_event_cycles":{},"start_cycle":{},"end_cycle":{},"cycles":{})",
                     name, to_string(step.kind()),
                     json_string(operation), json_string(kernel), step.local_index(), step.phase(), step.epoch(),
                     step.exchange_event_cycles(), t.sample.start_cycle(), t.sample.end_cycle(), duration);
      for (ProfileMetadataView m : step.metadata()) {
        line += ',';
        line += json_string(fmt::format("meta.{}", m.name()));
        line += ':';
        line += json_string(m.value());
      }
      line += "}}";
      // Exchange activities nest inside their step at offsets from its start,
      // clipped to it and to each other (in order of their start), so that
      // every track stays a proper stack of slices.
      activities.clear();
      for (ProfileExchangeActivityView a : step.exchange_activities()) {
        std::uint64_t begin = std::min<std::uint64_t>(a.start_cycle(), duration);
        std::uint64_t end =
            std::min<std::uint64_t>(begin + static_cast<std::uint32_t>(a.end_cycle() - a.start_cycle()), duration);
        activities.push_back(Interval{begin, end, a});
      }
      std::stable_sort(activities.begin(), activities.end(),
                       [](const Interval& a, const Interval& b) { return a.begin < b.begin; });
      std::uint64_t free_from = 0;
      for (Interval& a : activities) {
        a.begin = std::max(a.begin, free_from);
        a.end = std::max(a.end, a.begin);
        free_from = a.end;
        stamp('B', tid, t.start + a.begin);
        fmt::format_to(std::back_inserter(line), R"(,"name":"{}","cat":"exchange","args":{{"start_cycle":{},"end_cycle":{}}}}})",
                       to_string(a.activity.kind()), a.activity.start_cycle(), a.activity.end_cycle());
        stamp('E', tid, t.start + a.end);
        fmt::format_to(std::back_inserter(line), R"(,"name":"{}"}})", to_string(a.activity.kind()));
        ++slices;
      }
      stamp('E', tid, t.end);
      line += R"(,"name":)";
      line += name;
      line += '}';
      out.write(line);
      ++slices;
    }
  }
  out.write("]}\n");
  out.commit();
  fmt::print("{}: {} slices\n", out_path, slices);
  return 0;
}

}  // namespace

Command add_trace(CLI::App& tool) {
  struct Options {
    std::string report, out, tiles;
  };
  auto o = std::make_shared<Options>();
  auto* command = tool.add_subcommand("trace", "Chrome Trace Event JSON for Perfetto or chrome://tracing");
  command->add_option("REPORT", o->report)->required();
  command->add_option("-o,--output", o->out, "trace.json, or trace.json.gz for gzip")->required();
  command->add_option("--tiles", o->tiles, "Tiles to include, e.g. 0,4,10-19");
  return {command, [o] { return trace(o->report, o->out, o->tiles); }};
}

}  // namespace cli
