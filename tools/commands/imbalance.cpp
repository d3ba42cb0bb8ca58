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
#include "render/rows.hpp"
#include "render/table.hpp"
#include "core/output.hpp"
#include "core/standard_output.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kTextRows = 20;

int imbalance(const std::string& path, AnalysisKey by, std::optional<std::size_t> top, Format format,
              const std::string& picture) {
  const bool for_machines = format == Format::Json || format == Format::Csv;
  auto report = open_report(path);
  if (!picture.empty()) {
    auto matrix = busy_matrix(report->view, by);
    if (!matrix) fail(path, matrix.error());
    Output out(picture);
    if (picture.ends_with(".svg")) {
      out.write(heatmap_svg(*matrix, by, path));
    } else {
      out.write(heatmap_png(*matrix, by, path));
    }
    out.commit();
  }
  auto rows = vorn_package::imbalance(report->view, by);
  if (!rows) fail(path, rows.error());
  const std::size_t shown = std::min(rows->size(), top.value_or(for_machines ? rows->size() : kTextRows));
  const std::span<const ImbalanceRow> first = std::span(*rows).first(shown);
  switch (format) {
    case Format::Json: print_out(imbalance_document(by, *rows, shown).dump(2) + "\n"); return 0;
    case Format::Csv: print_out(rows_csv(first)); return 0;
    case Format::Markdown: {
      std::string md = fmt::format("### Load imbalance by {}: `{}`\n\n", to_string(by), markdown_cell(path));
      md += "Busy: Compute and Exchange cycles of a tile; imbalance: what a perfect balance would save.\n\n";
      md += rows_table(first, key_heading(by), !groups_by_text(by)).markdown();
      if (shown < rows->size()) md += fmt::format("\n{} more not shown.\n", rows->size() - shown);
      print_out(md);
      return 0;
    }
    case Format::Text: break;
  }
  std::string text = fmt::format(
      "Load imbalance by {}: {}\n  Busy: Compute and Exchange cycles of a tile; imbalance: what a perfect balance "
      "would save\n\n",
      to_string(by), display(path));
  text += rows_table(first, key_heading(by), !groups_by_text(by)).text();
  if (shown < rows->size()) text += fmt::format("  ({} more; --top N shows more)\n", rows->size() - shown);
  // The tiles the others wait for again and again.
  const std::vector<StragglerRow> late = stragglers(*rows);
  text += fmt::format("\nStragglers: the tiles the others waited for, in how many of the {} {} groups\n", rows->size(),
                      to_string(by));
  text += rows_table(std::span(late).first(std::min<std::size_t>(late.size(), 10))).text();
  if (late.size() > 10) text += fmt::format("  ({} more in --json)\n", late.size() - 10);
  print_out(text);
  return 0;
}

}  // namespace

ordered_json imbalance_document(AnalysisKey by, std::span<const ImbalanceRow> rows, std::size_t shown) {
  const std::vector<StragglerRow> late = stragglers(rows);
  return {{"by", to_string(by)},
          {"rows", rows_json(rows.first(std::min(shown, rows.size())))},
          {"stragglers", rows_json(std::span<const StragglerRow>(late))}};
}

Command add_imbalance(CLI::App& command) {
  struct Options {
    std::string report, by = "phase", out;
    std::size_t top = 0;
    FormatOption format;
  };
  auto o = std::make_shared<Options>();
  command.add_option("REPORT", o->report)->required();
  add_key_option(command, o->by);
  auto* top = command.add_option("--top", o->top, "Rows to show (text: 20, JSON: all)")
                   ->check(whole_number(0, SIZE_MAX));
  add_format_option(command, o->format);
  command.add_option("-o,--output", o->out, "A picture (.svg or .png): tiles x groups, busy share, stragglers marked");
  command.footer(
      "Per phase (or epoch, operation, kernel, tile), how the tiles' busy cycles\n"
      "spread, the straggler tile, and the cycles a perfect balance would save;\n"
      "below, the tiles that were the straggler most often. With -o, a picture of\n"
      "tiles x groups.");
  return {&command, [o, top] {
            return imbalance(o->report, key_named(o->by), top->count() ? std::optional<std::size_t>(o->top) : std::nullopt,
                             o->format.format(), o->out);
          }};
}

}  // namespace cli
