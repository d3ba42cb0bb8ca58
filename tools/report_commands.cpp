// report, trace, timeline: what a performance engineer reads of a run.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

double seconds(std::uint64_t cycles, std::uint64_t clock_hz) {
  return clock_hz ? static_cast<double>(cycles) / static_cast<double>(clock_hz) : 0.0;
}

double percent(std::uint64_t part, std::uint64_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

struct Total {
  std::uint64_t cycles = 0;
  std::uint64_t count = 0;
};

// Names are views into the mapped report.
using Totals = std::unordered_map<std::string_view, Total>;

// Sorted by total cycles, then by name for equal totals.
std::vector<std::pair<std::string_view, Total>> top(const Totals& totals, std::size_t n) {
  std::vector<std::pair<std::string_view, Total>> out(totals.begin(), totals.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second.cycles != b.second.cycles ? a.second.cycles > b.second.cycles : a.first < b.first;
  });
  if (out.size() > n) out.resize(n);
  return out;
}

}  // namespace

int cmd_report(const std::string& path, std::size_t top_n, bool json) {
  auto opened = open_report(path);
  const ProfileReportView& report = opened->view;
  const std::uint64_t clock_hz = report.clock_hz();
  Totals kernels, operations;
  std::uint64_t all_cycles = 0;
  ordered_json tiles = ordered_json::array();
  std::string text;
  text += fmt::format("Profile report: {}\n  Clock: {} Hz\n  Tiles: {}\n\n", path, clock_hz, report.tiles().size());
  text += fmt::format("  {:>8} {:>8} {:>14} {:>12}  {:>9} {:>9} {:>9} {:>9}\n", "Tile", "Steps", "Cycles", "Time (us)",
                      "Exchange", "Compute", "Sync", "Idle");
  for (TileProfileView tile : report.tiles()) {
    std::uint64_t by_kind[4] = {};
    std::uint64_t cycles = 0;
    auto samples = tile.samples();
    for (CycleSampleView s : samples) {
      std::uint64_t d = static_cast<std::uint32_t>(s.end_cycle() - s.start_cycle());  // wrapped counters count right
      ProfileStepView step = s.step();
      cycles += d;
      by_kind[static_cast<unsigned>(step.kind()) & 3] += d;
      Total& k = kernels[step.kernel()];
      k.cycles += d;
      ++k.count;
      Total& o = operations[step.operation()];
      o.cycles += d;
      ++o.count;
    }
    all_cycles += cycles;
    ordered_json shares;
    for (int k = 0; k < 4; ++k) shares[to_string(static_cast<ProfileStepKind>(k))] = percent(by_kind[k], cycles);
    tiles.push_back({{"physical_tile", tile.physical_tile()}, {"steps", samples.size()}, {"cycles", cycles},
                     {"time_us", seconds(cycles, clock_hz) * 1e6}, {"kind_share_percent", shares}});
    text += fmt::format("  {:>8} {:>8} {:>14} {:>12.3f}  {:>8.1f}% {:>8.1f}% {:>8.1f}% {:>8.1f}%\n", tile.physical_tile(),
                        samples.size(), cycles, seconds(cycles, clock_hz) * 1e6, percent(by_kind[0], cycles),
                        percent(by_kind[1], cycles), percent(by_kind[2], cycles), percent(by_kind[3], cycles));
  }
  auto table = [&](const char* title, const Totals& totals) {
    ordered_json rows = ordered_json::array();
    text += fmt::format("\nTop {} by total cycles:\n  {:<40} {:>8} {:>14} {:>12} {:>7}\n", title, "Name", "Count",
                        "Cycles", "Mean", "Share");
    for (const auto& [name, t] : top(totals, top_n)) {
      double mean = t.count ? static_cast<double>(t.cycles) / static_cast<double>(t.count) : 0.0;
      rows.push_back({{"name", name}, {"count", t.count}, {"cycles", t.cycles}, {"mean_cycles", mean},
                      {"share_percent", percent(t.cycles, all_cycles)}});
      text += fmt::format("  {:<40} {:>8} {:>14} {:>12.1f} {:>6.1f}%\n", name.empty() ? std::string_view("(none)") : name, t.count,
                          t.cycles, mean, percent(t.cycles, all_cycles));
    }
    return rows;
  };
  ordered_json top_kernels = table("kernels", kernels);
  ordered_json top_operations = table("operations", operations);
  if (json) {
    ordered_json j = {{"clock_hz", clock_hz}, {"total_cycles", all_cycles}, {"tiles", tiles},
                      {"top_kernels", top_kernels}, {"top_operations", top_operations}};
    std::cout << j.dump(2) << '\n';
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return 0;
}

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

}  // namespace

int cmd_trace(const std::string& path, const std::string& out_path, const std::string& tiles_arg) {
  auto opened = open_report(path);
  const ProfileReportView& report = opened->view;
  require_clock(report, path);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  if (!tiles_arg.empty()) ranges = parse_tile_ranges(tiles_arg);
  auto selected = [&](std::uint32_t tile) {
    if (ranges.empty()) return true;
    return std::any_of(ranges.begin(), ranges.end(), [&](auto r) { return tile >= r.first && tile <= r.second; });
  };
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
    if (!selected(tid)) continue;
    line = fmt::format(R"(,{{"ph":"M","pid":0,"tid":{0},"name":"thread_name","args":{{"name":"tile {0}"}}}})"
                       R"(,{{"ph":"M","pid":0,"tid":{0},"name":"thread_sort_index","args":{{"sort_index":{0}}}}})",
                       tid);
    out.write(line);
    for (const TimedSample& t : unwrap(tile)) {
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

}  // namespace cli
