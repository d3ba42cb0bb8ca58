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
#include "documents.hpp"
#include "options.hpp"
#include "inputs.hpp"
#include "output.hpp"
#include "table.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

double seconds(std::uint64_t cycles, std::uint64_t clock_hz) {
  return clock_hz ? static_cast<double>(cycles) / static_cast<double>(clock_hz) : 0.0;
}

// An empty whole gives 0, so a tile without cycles shows 0.0% for every kind; e.g. 25 of 200
// cycles give 12.5.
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
std::vector<std::pair<std::string_view, Total>> top(std::vector<std::pair<std::string_view, Total>> out,
                                                    std::size_t n) {
  // Example: a:10, b:10, c:20 sort to c, a, b, and n = 2 keeps c and a; n = 0, from --top 0,
  // leaves the list empty.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second.cycles != b.second.cycles ? a.second.cycles > b.second.cycles : a.first < b.first;
  });
  if (out.size() > n) out.resize(n);
  return out;
}

// What the text and the JSON document show: per tile its cycles by kind, and
// the heaviest kernels and operations.
struct TileRow {
  std::uint32_t physical_tile = 0;
  std::size_t steps = 0;
  std::uint64_t cycles = 0;
  // Cycles per step kind, indexed by the kind's numeric value; document labels slot k with
  // kStepKindNames[k], and the text heads it with the k-th entry of kStepKinds.
  std::uint64_t by_kind[kStepKindCount] = {};
};

struct RunSummary {
  std::uint64_t clock_hz = 0;
  // Cycles of all tiles together: the whole that every top row's share is a percentage of.
  std::uint64_t all_cycles = 0;
  std::vector<TileRow> tiles;
  // The name views point into the opened report, which must stay open while they are read.
  std::vector<std::pair<std::string_view, Total>> kernels, operations;
};

// Walks each tile's samples once and adds each sample's cycles to its tile, to its kind slot and
// to the totals of its kernel and operation names; operator[] starts a name seen for the first
// time from a zeroed Total.
RunSummary summarize(const ProfileReportView& report, std::size_t top_n) {
  RunSummary run;
  run.clock_hz = report.clock_hz();
  Totals kernels, operations;
  run.tiles.reserve(report.tiles().size());
  for (TileProfileView tile : report.tiles()) {
    TileRow& row = run.tiles.emplace_back();
    row.physical_tile = tile.physical_tile();
    auto samples = tile.samples();
    row.steps = samples.size();
    for (CycleSampleView s : samples) {
      std::uint64_t d = s.cycles();
      ProfileStepView step = s.step();
      row.cycles += d;
      row.by_kind[static_cast<unsigned>(step.kind())] += d;
      Total& k = kernels[step.kernel()];
      k.cycles += d;
      ++k.count;
      Total& o = operations[step.operation()];
      o.cycles += d;
      ++o.count;
    }
    run.all_cycles += row.cycles;
  }
  // The hash maps are copied into vectors for top, whose full sort makes the listed order
  // independent of hash order.
  run.kernels = top({kernels.begin(), kernels.end()}, top_n);
  run.operations = top({operations.begin(), operations.end()}, top_n);
  return run;
}

// The same from the report's samples as columns (in the report's order), the
// texts by their codes.
RunSummary summarize(const ProfileReportView& report, const SampleColumns& samples, std::size_t top_n) {
  RunSummary run;
  run.clock_hz = report.clock_hz();
  // Totals indexed by kernel and operation code, one slot per name in the columns' name tables.
  std::vector<Total> kernels(samples.kernels.size()), operations(samples.operations.size());
  run.tiles.reserve(report.tiles().size());
  // i carries over between tiles, so each tile reads the next row.steps entries; e.g. tiles of 3
  // and 2 samples read entries 0 to 2, then 3 to 4. The min stops reading at the end of the cycles
  // column.
  std::size_t i = 0;
  for (TileProfileView tile : report.tiles()) {
    TileRow& row = run.tiles.emplace_back();
    row.physical_tile = tile.physical_tile();
    row.steps = tile.samples().size();
    for (const std::size_t end = std::min(i + row.steps, samples.cycles.size()); i < end; ++i) {
      const std::uint64_t d = samples.cycles[i];
      row.cycles += d;
      row.by_kind[static_cast<std::size_t>(samples.kind[i])] += d;
      Total& k = kernels[static_cast<std::size_t>(samples.kernel[i])];
      k.cycles += d;
      ++k.count;
      Total& o = operations[static_cast<std::size_t>(samples.operation[i])];
      o.cycles += d;
      ++o.count;
    }
    run.all_cycles += row.cycles;
  }
  auto named = [](std::span<const std::string_view> names, const std::vector<Total>& totals) {
    std::vector<std::pair<std::string_view, Total>> out;
    for (std::size_t c = 0; c < names.size(); ++c) {
      // Codes that no sample used are skipped, so their names never show up as zero rows.
      if (totals[c].count) out.emplace_back(names[c], totals[c]);
    }
    return out;
  };
  run.kernels = top(named(samples.kernels, kernels), top_n);
  run.operations = top(named(samples.operations, operations), top_n);
  return run;
}

// Example: 500 cycles over 4 samples give 125.0; a Total without samples gives 0.
double mean_of(const Total& t) {
  return t.count ? static_cast<double>(t.cycles) / static_cast<double>(t.count) : 0.0;
}

// A tile's kind shares are percentages of that tile's own cycles, while a top row's share is of
// all_cycles across every tile. ordered_json keeps the keys in the order they are written here.
ordered_json document(const RunSummary& run) {
  ordered_json tiles = ordered_json::array();
  for (const TileRow& t : run.tiles) {
    ordered_json shares;
    for (std::size_t k = 0; k < kStepKindCount; ++k) shares[kStepKindNames[k]] = percent(t.by_kind[k], t.cycles);
    tiles.push_back({{"physical_tile", t.physical_tile}, {"steps", t.steps}, {"cycles", t.cycles},
                     {"time_us", seconds(t.cycles, run.clock_hz) * 1e6}, {"kind_share_percent", shares}});
  }
  auto rows = [&](const std::vector<std::pair<std::string_view, Total>>& top_rows) {
    ordered_json out = ordered_json::array();
    for (const auto& [name, t] : top_rows) {
      out.push_back({{"name", name}, {"count", t.count}, {"cycles", t.cycles}, {"mean_cycles", mean_of(t)},
                     {"share_percent", percent(t.cycles, run.all_cycles)}});
    }
    return out;
  };
  return {{"clock_hz", run.clock_hz}, {"total_cycles", run.all_cycles}, {"tiles", tiles},
          {"top_kernels", rows(run.kernels)}, {"top_operations", rows(run.operations)}};
}

// The kinds' columns of the text are narrow: Synchronization is "Sync".
std::string_view column_of(ProfileStepKind kind) {
  return kind == ProfileStepKind::Synchronization ? "Sync" : to_string(kind);
}

// An empty name prints as "(none)"; any other name goes through display, so the controls it holds
// show as escapes.
std::string name_of(std::string_view name) { return name.empty() ? std::string("(none)") : display(name); }

std::string text_of(const RunSummary& run, const std::string& path) {
  std::string text;
  text += fmt::format("Profile report: {}\n  Clock: {} Hz\n  Tiles: {}\n\n", display(path), run.clock_hz,
                      run.tiles.size());
  text += fmt::format("  {:>8} {:>8} {:>14} {:>12} ", "Tile", "Steps", "Cycles", "Time (us)");
  // Each kind's heading " {:>9}" takes 10 characters, the same as a row's " {:>8.1f}%" (a space,
  // eight digits and a percent sign), so the headings line up over their cells.
  for (ProfileStepKind kind : kStepKinds) text += fmt::format(" {:>9}", column_of(kind));
  text += '\n';
  for (const TileRow& t : run.tiles) {
    text += fmt::format("  {:>8} {:>8} {:>14} {:>12.3f} ", t.physical_tile, t.steps, t.cycles,
                        seconds(t.cycles, run.clock_hz) * 1e6);
    for (std::size_t k = 0; k < kStepKindCount; ++k) text += fmt::format(" {:>8.1f}%", percent(t.by_kind[k], t.cycles));
    text += '\n';
  }
  auto table = [&](const char* title, const std::vector<std::pair<std::string_view, Total>>& top_rows) {
    text += fmt::format("\nTop {} by total cycles:\n  {:<40} {:>8} {:>14} {:>12} {:>7}\n", title, "Name", "Count",
                        "Cycles", "Mean", "Share");
    for (const auto& [name, t] : top_rows) {
      text += fmt::format("  {:<40} {:>8} {:>14} {:>12.1f} {:>6.1f}%\n", name_of(name), t.count, t.cycles, mean_of(t),
                          percent(t.cycles, run.all_cycles));
    }
  };
  table("kernels", run.kernels);
  table("operations", run.operations);
  return text;
}

// The tiles as a table (CSV holds this one), and the top kernels or
// operations.
Table tiles_table(const RunSummary& run) {
  std::vector<Column> columns = {{"Tile"}, {"Steps"}, {"Cycles"}, {"Time (us)"}};
  for (ProfileStepKind kind : kStepKinds) columns.push_back({fmt::format("{} %", to_string(kind))});
  Table table(std::move(columns));
  for (const TileRow& t : run.tiles) {
    std::vector<std::string> cells = {std::to_string(t.physical_tile), std::to_string(t.steps),
                                      std::to_string(t.cycles),
                                      fmt::format("{:.3f}", seconds(t.cycles, run.clock_hz) * 1e6)};
    for (std::size_t k = 0; k < kStepKindCount; ++k) cells.push_back(fmt::format("{:.1f}", percent(t.by_kind[k], t.cycles)));
    table.add(std::move(cells));
  }
  return table;
}

Table top_table(const RunSummary& run, const std::vector<std::pair<std::string_view, Total>>& top_rows) {
  // Only the name column is left-aligned. Names go in unescaped, because each Table format escapes
  // its cells itself.
  Table table({{"Name", false}, {"Count"}, {"Cycles"}, {"Mean"}, {"Share %"}});
  for (const auto& [name, t] : top_rows) {
    table.add({std::string(name), std::to_string(t.count), std::to_string(t.cycles), fmt::format("{:.1f}", mean_of(t)),
               fmt::format("{:.1f}", percent(t.cycles, run.all_cycles))});
  }
  return table;
}

std::string markdown_of(const RunSummary& run, const std::string& path) {
  // markdown_cell escapes backticks, so a path that holds one cannot end the code span early.
  std::string md = fmt::format("### Profile report: `{}`\n\n", markdown_cell(path));
  md += fmt::format("Clock: {} Hz. Tiles: {}. Cycles of all tiles: {}.\n\n", run.clock_hz, run.tiles.size(), run.all_cycles);
  md += tiles_table(run).markdown();
  md += "\n#### Top kernels by total cycles\n\n" + top_table(run, run.kernels).markdown();
  md += "\n#### Top operations by total cycles\n\n" + top_table(run, run.operations).markdown();
  return md;
}

// opened stays alive until the return, so the name views held by run stay valid while they are
// printed.
int report(const std::string& path, std::size_t top_n, Format format) {
  auto opened = open_report(path);
  const RunSummary run = summarize(opened->view, top_n);
  switch (format) {
    case Format::Json: print_out(document(run).dump(2) + "\n"); break;
    // CSV holds only the tiles' table, as the --format help says; the top lists appear only in the
    // other formats.
    case Format::Csv: print_out(tiles_table(run).csv()); break;
    case Format::Markdown: print_out(markdown_of(run, path)); break;
    case Format::Text: print_out(text_of(run, path)); break;
  }
  return 0;
}

}  // namespace

// Gives outside callers the same JSON document that report --format json prints, built either from
// a report view or from its sample columns.
ordered_json report_document(const ProfileReportView& report, std::size_t top) {
  return document(summarize(report, top));
}

ordered_json report_document(const ProfileReportView& report, const SampleColumns& samples, std::size_t top) {
  return document(summarize(report, samples, top));
}

Command add_report(CLI::App& tool) {
  struct Options {
    std::string report;
    std::size_t top = kReportTop;
    FormatOption format;
  };
  // The options live in a shared_ptr captured by the returned callback, because CLI11 writes the
  // parsed values into these members after add_report has returned, and the callback reads them
  // later.
  auto o = std::make_shared<Options>();
  auto* command = tool.add_subcommand("report", "Summary of a profile report: per tile, per kind, top kernels");
  command->add_option("REPORT", o->report)->required();
  // capture_default_str shows the kReportTop default in the help; 0 is accepted and empties both
  // top lists.
  command->add_option("--top", o->top, "Kernels and operations to list")
      ->check(whole_number(0, SIZE_MAX))
      ->capture_default_str();
  add_format_option(*command, o->format, "csv: the tiles' table; markdown: every table");
  // format() is called inside the callback, once the command line has been parsed, when both
  // --format and --json have been read.
  return {command, [o] { return report(o->report, o->top, o->format.format()); }};
}

}  // namespace cli
