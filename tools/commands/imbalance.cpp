// imbalance: per phase (or epoch, operation, kernel, tile), how the tiles'
// busy cycles spread, which tile the others wait for, and what a perfect
// balance would save.

#include <iostream>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/keys.hpp"
#include "core/cli.hpp"
#include "render/documents.hpp"
#include "core/options.hpp"
#include "pictures/heatmap.hpp"
#include "core/inputs.hpp"
#include "render/table.hpp"
#include "core/output.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kTextRows = 20;

// A group where no tile was busy has no straggler: `none` in its cell.
std::string straggler_text(const ImbalanceRow& r, const char* none) {
  return r.straggler_tile ? std::to_string(*r.straggler_tile) : none;
}

int imbalance(const std::string& path, AnalysisKey by, std::optional<std::size_t> top, Format format,
              const std::string& picture) {
  const bool json = format == Format::Json;
  auto report = open_report(path);
  if (!picture.empty()) {
    auto matrix = busy_matrix(report->view, by);
    if (!matrix) fail(path, matrix.error());
    Output out(picture);
    out.write(heatmap_png(*matrix, by, path));
    out.commit();
  }
  auto rows = vorn_package::imbalance(report->view, by);
  if (!rows) fail(path, rows.error());
  const std::size_t shown = std::min(rows->size(), top.value_or(json ? rows->size() : kTextRows));
  if (json) {
    print_out(imbalance_document(by, *rows, shown).dump(2) + "\n");
    return 0;
  }
  if (format != Format::Text) {
    Table table({{key_heading(by), !groups_by_text(by)}, {"Tiles"}, {"Busy min"}, {"Busy median"}, {"Busy max"},
                 {"Straggler"}, {"Imbalance"}, {"Sync"}});
    for (std::size_t i = 0; i < shown; ++i) {
      const ImbalanceRow& r = (*rows)[i];
      table.add({key_text(r.key), std::to_string(r.tiles), std::to_string(r.busy_min), std::to_string(r.busy_median),
                 std::to_string(r.busy_max), straggler_text(r, ""), std::to_string(r.imbalance_cycles),
                 std::to_string(r.sync_cycles)});
    }
    if (format == Format::Markdown) {
      std::string md = fmt::format("### Load imbalance by {}: `{}`\n\n", to_string(by), markdown_cell(path));
      md += "Busy: Compute and Exchange cycles of a tile; imbalance: what a perfect balance would save.\n\n";
      md += table.markdown();
      if (shown < rows->size()) md += fmt::format("\n{} more not shown.\n", rows->size() - shown);
      print_out(md);
    } else {
      print_out(table.csv());
    }
    return 0;
  }
  std::string text = fmt::format(
      "Load imbalance by {}: {}\n  Busy: Compute and Exchange cycles of a tile; imbalance: what a perfect balance "
      "would save\n\n",
      to_string(by), display(path));
  text += fmt::format("  {:<32} {:>6} {:>12} {:>12} {:>12} {:>10} {:>14} {:>14}\n", key_heading(by), "Tiles",
                      "Busy min", "Busy median", "Busy max", "Straggler", "Imbalance", "Sync");
  for (std::size_t i = 0; i < shown; ++i) {
    const ImbalanceRow& r = (*rows)[i];
    text += fmt::format("  {:<32} {:>6} {:>12} {:>12} {:>12} {:>10} {:>14} {:>14}\n", key_text(r.key), r.tiles,
                        r.busy_min, r.busy_median, r.busy_max, straggler_text(r, "-"), r.imbalance_cycles, r.sync_cycles);
  }
  if (shown < rows->size()) text += fmt::format("  ({} more; --top N shows more)\n", rows->size() - shown);
  // The tiles the others wait for again and again.
  const std::vector<StragglerRow> late = stragglers(*rows);
  text += fmt::format("\nStragglers: the tiles the others waited for, in how many of the {} {} groups\n", rows->size(),
                      to_string(by));
  text += fmt::format("  {:>8} {:>8} {:>14}\n", "Tile", "Groups", "Imbalance");
  for (std::size_t i = 0; i < std::min<std::size_t>(late.size(), 10); ++i) {
    text += fmt::format("  {:>8} {:>8} {:>14}\n", late[i].tile, late[i].groups, late[i].imbalance_cycles);
  }
  if (late.size() > 10) text += fmt::format("  ({} more in --json)\n", late.size() - 10);
  print_out(text);
  return 0;
}

}  // namespace

ordered_json imbalance_document(AnalysisKey by, std::span<const ImbalanceRow> rows, std::size_t shown) {
  ordered_json out = ordered_json::array();
  for (const ImbalanceRow& r : rows.first(std::min(shown, rows.size()))) {
    out.push_back({{"key", key_json(r.key)}, {"tiles", r.tiles}, {"busy_min", r.busy_min},
                   {"busy_median", r.busy_median}, {"busy_max", r.busy_max},
                    {"straggler_tile", r.straggler_tile ? ordered_json(*r.straggler_tile) : ordered_json(nullptr)},
                   {"imbalance_cycles", r.imbalance_cycles}, {"sync_cycles", r.sync_cycles}});
  }
  ordered_json late = ordered_json::array();
  for (const StragglerRow& s : stragglers(rows)) {
    late.push_back({{"tile", s.tile}, {"groups", s.groups}, {"imbalance_cycles", s.imbalance_cycles}});
  }
  return {{"by", to_string(by)}, {"rows", out}, {"stragglers", late}};
}

Command add_imbalance(CLI::App& tool) {
  struct Options {
    std::string report, by = "phase", out;
    std::size_t top = 0;
    FormatOption format;
  };
  auto o = std::make_shared<Options>();
  auto* command = tool.add_subcommand("imbalance", "Which tiles hold the others back, per phase of the run");
  command->add_option("REPORT", o->report)->required();
  add_key_option(*command, o->by);
  auto* top = command->add_option("--top", o->top, "Rows to show (text: 20, JSON: all)")
                   ->check(whole_number(0, SIZE_MAX));
  add_format_option(*command, o->format);
  command->add_option("-o,--output", o->out, "A picture (PNG): tiles x groups, busy share, stragglers marked");
  return {command, [o, top] {
            return imbalance(o->report, key_named(o->by), top->count() ? std::optional<std::size_t>(o->top) : std::nullopt,
                             o->format.format(), o->out);
          }};
}

}  // namespace cli
