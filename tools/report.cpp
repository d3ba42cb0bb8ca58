// report: per tile cycles, time and kind shares of a run, and its top
// kernels and operations.

#include <algorithm>
#include <iostream>
#include <memory>
#include <unordered_map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "options.hpp"
#include "inputs.hpp"
#include "output.hpp"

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

int report(const std::string& path, std::size_t top_n, bool json) {
  auto opened = open_report(path);
  const ProfileReportView& report = opened->view;
  const std::uint64_t clock_hz = report.clock_hz();
  Totals kernels, operations;
  std::uint64_t all_cycles = 0;
  ordered_json tiles = ordered_json::array();
  std::string text;
  text += fmt::format("Profile report: {}\n  Clock: {} Hz\n  Tiles: {}\n\n", display(path), clock_hz, report.tiles().size());
  text += fmt::format("  {:>8} {:>8} {:>14} {:>12}  {:>9} {:>9} {:>9} {:>9}\n", "Tile", "Steps", "Cycles", "Time (us)",
                      "Exchange", "Compute", "Sync", "Idle");
  for (TileProfileView tile : report.tiles()) {
    std::uint64_t by_kind[kStepKindCount] = {};
    std::uint64_t cycles = 0;
    auto samples = tile.samples();
    for (CycleSampleView s : samples) {
      std::uint64_t d = s.cycles();
      ProfileStepView step = s.step();
      cycles += d;
      by_kind[static_cast<unsigned>(step.kind())] += d;
      Total& k = kernels[step.kernel()];
      k.cycles += d;
      ++k.count;
      Total& o = operations[step.operation()];
      o.cycles += d;
      ++o.count;
    }
    all_cycles += cycles;
    ordered_json shares;
    for (std::size_t k = 0; k < kStepKindCount; ++k) shares[kStepKindNames[k]] = percent(by_kind[k], cycles);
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
      text += fmt::format("  {:<40} {:>8} {:>14} {:>12.1f} {:>6.1f}%\n", name.empty() ? std::string("(none)") : display(name), t.count,
                          t.cycles, mean, percent(t.cycles, all_cycles));
    }
    return rows;
  };
  ordered_json top_kernels = table("kernels", kernels);
  ordered_json top_operations = table("operations", operations);
  if (json) {
    ordered_json j = {{"clock_hz", clock_hz}, {"total_cycles", all_cycles}, {"tiles", tiles},
                      {"top_kernels", top_kernels}, {"top_operations", top_operations}};
    print_out(j.dump(2) + "\n");
  } else {
    print_out(text);
  }
  return 0;
}

}  // namespace

Command add_report(CLI::App& tool) {
  struct Options {
    std::string report;
    std::size_t top = 10;
    bool json = false;
  };
  auto o = std::make_shared<Options>();
  auto* command = tool.add_subcommand("report", "Summary of a profile report: per tile, per kind, top kernels");
  command->add_option("REPORT", o->report)->required();
  command->add_option("--top", o->top, "Kernels and operations to list")
      ->check(whole_number(0, SIZE_MAX))
      ->capture_default_str();
  command->add_flag("--json", o->json, "One JSON document");
  return {command, [o] { return report(o->report, o->top, o->json); }};
}

}  // namespace cli
