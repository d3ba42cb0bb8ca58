// report: per tile cycles, time and kind shares of a run, and its top
// kernels and operations.

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cli.hpp"
#include "render/documents.hpp"
#include "core/options.hpp"
#include "core/inputs.hpp"
#include "core/output.hpp"
#include "render/table.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

// A tile's time in microseconds; none for a run without a clock, whose
// times were never measured.
std::optional<double> micros(std::uint64_t cycles, std::uint64_t clock_hz) {
  if (clock_hz == 0) return std::nullopt;
  return static_cast<double>(cycles) / static_cast<double>(clock_hz) * 1e6;
}

double percent(std::uint64_t part, std::uint64_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// What the text and the JSON document show: per tile its cycles by kind, and
// the heaviest kernels and operations.
struct TileRow {
  std::uint32_t physical_tile = 0;
  std::size_t steps = 0;
  std::uint64_t cycles = 0;
  std::uint64_t by_kind[kStepKindCount] = {};
};

struct RunSummary {
  std::uint64_t clock_hz = 0;
  std::uint64_t all_cycles = 0;
  std::vector<TileRow> tiles;
  std::vector<KeyCycles> kernels, operations;
};

// The keys with the most cycles first, then by name; the first n.
std::vector<KeyCycles> top(std::vector<KeyCycles> keys, std::size_t n) {
  std::stable_sort(keys.begin(), keys.end(),
                   [](const KeyCycles& a, const KeyCycles& b) { return a.cycles > b.cycles; });
  if (keys.size() > n) keys.resize(n);
  return keys;
}

// The summary from the library's totals by tile, kernel and operation, one
// pass over the samples. The tiles' rows are the report's entries, in its
// order (an entry without samples included); where a tile has two entries
// (a report nobody checked), the totals by tile hold both, so each entry's
// row is summed from its own samples by `entry_row(index)`.
template <class Source, class EntryRow>
RunSummary summarize(const ProfileReportView& report, const Source& source, const std::string& path,
                     std::size_t top_n, EntryRow entry_row) {
  static constexpr AnalysisKey kKeys[] = {AnalysisKey::Tile, AnalysisKey::Kernel, AnalysisKey::Operation};
  auto totals = cycle_totals(source, std::span(kKeys));
  if (!totals) fail(path, totals.error());
  const std::vector<KeyCycles>& by_tile = (*totals)[0].keys;
  absl::flat_hash_map<std::uint32_t, std::size_t> entries;
  for (TileProfileView tile : report.tiles()) ++entries[tile.physical_tile()];

  RunSummary run;
  run.clock_hz = report.clock_hz();
  run.tiles.reserve(report.tiles().size());
  std::size_t index = 0;
  for (TileProfileView tile : report.tiles()) {
    TileRow row;
    if (entries[tile.physical_tile()] > 1) {
      row = entry_row(index);
    } else {
      row.physical_tile = tile.physical_tile();
      row.steps = tile.samples().size();
      auto at = std::lower_bound(by_tile.begin(), by_tile.end(), KeyValue(std::uint64_t{row.physical_tile}),
                                 [](const KeyCycles& k, const KeyValue& key) { return k.key < key; });
      if (at != by_tile.end() && at->key == KeyValue(std::uint64_t{row.physical_tile})) {
        row.cycles = at->cycles;
        std::copy(at->kind_cycles.begin(), at->kind_cycles.end(), row.by_kind);
      }
    }
    run.all_cycles += row.cycles;
    run.tiles.push_back(row);
    ++index;
  }
  run.kernels = top(std::move((*totals)[1].keys), top_n);
  run.operations = top(std::move((*totals)[2].keys), top_n);
  return run;
}

RunSummary summarize(const ProfileReportView& report, const std::string& path, std::size_t top_n) {
  return summarize(report, report, path, top_n, [&](std::size_t index) {
    const TileProfileView tile = report.tiles()[index];
    TileRow row{.physical_tile = tile.physical_tile(), .steps = tile.samples().size()};
    for (CycleSampleView s : tile.samples()) {
      row.cycles += s.cycles();
      row.by_kind[static_cast<std::size_t>(s.step().kind())] += s.cycles();
    }
    return row;
  });
}

// The same from the report's samples as columns (in the report's order).
RunSummary summarize(const ProfileReportView& report, const SampleColumns& samples, const std::string& path,
                     std::size_t top_n) {
  std::vector<std::size_t> first;  // each entry's first row
  first.reserve(report.tiles().size());
  std::size_t rows = 0;
  for (TileProfileView tile : report.tiles()) {
    first.push_back(rows);
    rows += tile.samples().size();
  }
  return summarize(report, samples, path, top_n, [&](std::size_t index) {
    const TileProfileView tile = report.tiles()[index];
    TileRow row{.physical_tile = tile.physical_tile(), .steps = tile.samples().size()};
    for (std::size_t i = first[index], end = std::min(i + row.steps, samples.cycles.size()); i < end; ++i) {
      row.cycles += samples.cycles[i];
      row.by_kind[static_cast<std::size_t>(samples.kind[i])] += samples.cycles[i];
    }
    return row;
  });
}

double mean_of(const KeyCycles& k) {
  return k.samples ? static_cast<double>(k.cycles) / static_cast<double>(k.samples) : 0.0;
}

std::string_view name_in(const KeyCycles& k) { return std::get<std::string>(k.key); }

ordered_json document(const RunSummary& run) {
  ordered_json tiles = ordered_json::array();
  for (const TileRow& t : run.tiles) {
    ordered_json shares;
    for (std::size_t k = 0; k < kStepKindCount; ++k) shares[kStepKindNames[k]] = percent(t.by_kind[k], t.cycles);
    tiles.push_back({{"physical_tile", t.physical_tile}, {"steps", t.steps}, {"cycles", t.cycles},
                     {"time_us", run.clock_hz ? ordered_json(*micros(t.cycles, run.clock_hz)) : ordered_json(nullptr)},
                     {"kind_share_percent", shares}});
  }
  auto rows = [&](const std::vector<KeyCycles>& top_rows) {
    ordered_json out = ordered_json::array();
    for (const KeyCycles& k : top_rows) {
      out.push_back({{"name", name_in(k)}, {"count", k.samples}, {"cycles", k.cycles}, {"mean_cycles", mean_of(k)},
                     {"share_percent", percent(k.cycles, run.all_cycles)}});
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

std::string name_of(std::string_view name) { return name.empty() ? std::string("(none)") : display(name); }

std::string text_of(const RunSummary& run, const std::string& path) {
  std::string text;
  const bool timed = run.clock_hz != 0;
  text += fmt::format("Profile report: {}\n  Clock: {}\n  Tiles: {}\n\n", display(path),
                      timed ? fmt::format("{} Hz", run.clock_hz) : std::string("none (0 Hz): cycles only, no times"),
                      run.tiles.size());
  text += fmt::format("  {:>8} {:>8} {:>14} ", "Tile", "Steps", "Cycles");
  if (timed) text += fmt::format("{:>12} ", "Time (us)");
  for (ProfileStepKind kind : kStepKinds) text += fmt::format(" {:>9}", column_of(kind));
  text += '\n';
  for (const TileRow& t : run.tiles) {
    text += fmt::format("  {:>8} {:>8} {:>14} ", t.physical_tile, t.steps, t.cycles);
    if (timed) text += fmt::format("{:>12.3f} ", *micros(t.cycles, run.clock_hz));
    for (std::size_t k = 0; k < kStepKindCount; ++k) text += fmt::format(" {:>8.1f}%", percent(t.by_kind[k], t.cycles));
    text += '\n';
  }
  auto table = [&](const char* title, const std::vector<KeyCycles>& top_rows) {
    // The names' column is 40 wide, or as wide as its longest name.
    std::vector<std::string> names;
    std::size_t width = 40;
    for (const KeyCycles& k : top_rows) {
      names.push_back(name_of(name_in(k)));
      width = std::max(width, cli::width(names.back()));
    }
    text += fmt::format("\nTop {} by total cycles:\n  {:<{}} {:>8} {:>14} {:>12} {:>7}\n", title, "Name", width,
                        "Count", "Cycles", "Mean", "Share");
    for (std::size_t i = 0; i < top_rows.size(); ++i) {
      const KeyCycles& k = top_rows[i];
      text += fmt::format("  {:<{}} {:>8} {:>14} {:>12.1f} {:>6.1f}%\n", names[i], width, k.samples, k.cycles,
                          mean_of(k), percent(k.cycles, run.all_cycles));
    }
  };
  table("kernels", run.kernels);
  table("operations", run.operations);
  return text;
}

// The tiles as a table (CSV holds this one), and the top kernels or
// operations.
// CSV keeps the time's column, empty without a clock; Markdown, for
// people, has none then.
Table tiles_table(const RunSummary& run, bool time_column) {
  std::vector<Column> columns = {{"Tile"}, {"Steps"}, {"Cycles"}};
  if (time_column) columns.push_back({"Time (us)"});
  for (ProfileStepKind kind : kStepKinds) columns.push_back({fmt::format("{} %", to_string(kind))});
  Table table(std::move(columns));
  for (const TileRow& t : run.tiles) {
    const auto time = micros(t.cycles, run.clock_hz);
    std::vector<std::string> cells = {std::to_string(t.physical_tile), std::to_string(t.steps),
                                      std::to_string(t.cycles)};
    if (time_column) cells.push_back(time ? fmt::format("{:.3f}", *time) : std::string());
    for (std::size_t k = 0; k < kStepKindCount; ++k) cells.push_back(fmt::format("{:.1f}", percent(t.by_kind[k], t.cycles)));
    table.add(std::move(cells));
  }
  return table;
}

Table top_table(const RunSummary& run, const std::vector<KeyCycles>& top_rows) {
  Table table({{"Name", false}, {"Count"}, {"Cycles"}, {"Mean"}, {"Share %"}});
  for (const KeyCycles& k : top_rows) {
    table.add({std::string(name_in(k)), std::to_string(k.samples), std::to_string(k.cycles),
               fmt::format("{:.1f}", mean_of(k)), fmt::format("{:.1f}", percent(k.cycles, run.all_cycles))});
  }
  return table;
}

std::string markdown_of(const RunSummary& run, const std::string& path) {
  std::string md = fmt::format("### Profile report: `{}`\n\n", markdown_cell(path));
  md += fmt::format("Clock: {}. Tiles: {}. Cycles of all tiles: {}.\n\n",
                    run.clock_hz ? fmt::format("{} Hz", run.clock_hz) : std::string("none (0 Hz), no times"),
                    run.tiles.size(), run.all_cycles);
  md += tiles_table(run, run.clock_hz != 0).markdown();
  md += "\n#### Top kernels by total cycles\n\n" + top_table(run, run.kernels).markdown();
  md += "\n#### Top operations by total cycles\n\n" + top_table(run, run.operations).markdown();
  return md;
}

int report(const std::string& path, std::size_t top_n, Format format) {
  auto opened = open_report(path);
  const RunSummary run = summarize(opened->view, path, top_n);
  switch (format) {
    case Format::Json: print_out(document(run).dump(2) + "\n"); break;
    case Format::Csv: print_out(tiles_table(run, true).csv()); break;
    case Format::Markdown: print_out(markdown_of(run, path)); break;
    case Format::Text: print_out(text_of(run, path)); break;
  }
  return 0;
}

}  // namespace

ordered_json report_document(const ProfileReportView& report, const SampleColumns& samples, const std::string& path,
                             std::size_t top) {
  return document(summarize(report, samples, path, top));
}

Command add_report(CLI::App& tool) {
  struct Options {
    std::string report;
    std::size_t top = kReportTop;
    FormatOption format;
  };
  auto o = std::make_shared<Options>();
  auto* command = tool.add_subcommand("report", "Summary of a profile report: per tile, per kind, top kernels");
  command->add_option("REPORT", o->report)->required();
  command->add_option("--top", o->top, "Kernels and operations to list")
      ->check(whole_number(0, SIZE_MAX))
      ->capture_default_str();
  add_format_option(*command, o->format, "csv: the tiles' table; markdown: every table");
  return {command, [o] { return report(o->report, o->top, o->format.format()); }};
}

}  // namespace cli
