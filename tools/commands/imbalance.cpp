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
#include "render/document.hpp"
#include "commands/documents.hpp"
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

// Passed to rows_shown as the text format's row limit; the --top help names 20 as the text
// default, with JSON showing all rows.
constexpr std::size_t kTextRows = 20;

// The stragglers the text lists; the rest are in the JSON.
constexpr std::size_t kTextStragglers = 10;

// Builds one Document that text, Markdown and JSON are all printed from, and imbalance_document
// returns its JSON. It holds the rows table, cut to `shown`, followed by a stragglers table
// computed from every row, not only the shown ones.
Document document(AnalysisKey by, const std::string& path, std::span<const ImbalanceRow> rows, std::size_t shown) {
  Document doc(fmt::format("Load imbalance by {}: {}", to_string(by), display(path)),
               fmt::format("Load imbalance by {}: `{}`", to_string(by), markdown_cell(path)));
  // Used twice: once as a plain text line, and once as a Markdown paragraph with a full stop
  // added.
  constexpr std::string_view kTerms = "Busy: Compute and Exchange cycles of a tile; imbalance: what a perfect balance would save";
  doc.fact("by", to_string(by))
      .text_line(std::string(kTerms))
      .markdown_paragraph(std::string(kTerms) + ".")
      .table(document_table("rows", rows, shown, key_heading(by), !groups_by_text(by)));
  // The tiles the others wait for again and again, of all the groups.
  const std::vector<StragglerRow> late = stragglers(rows);
  DocumentTable t = document_table("stragglers", std::span<const StragglerRow>(late), kTextStragglers, "", false, true);
  // rows.size() counts every group, so with 30 phases and only 20 rows shown the title still says
  // "of the 30 phase groups".
  t.text_title = fmt::format("Stragglers: the tiles the others waited for, in how many of the {} {} groups",
                             rows.size(), to_string(by));
  t.markdown_title = "#### " + t.text_title;
  t.more = MoreRows::InJson;
  doc.table(std::move(t));
  return doc;
}

// The picture is written before the document is built. So if busy_matrix fails, the command ends
// before anything is printed, and the table is only printed after the picture has been committed.
int imbalance(const std::string& path, AnalysisKey by, std::optional<std::size_t> top, Format format,
              const std::string& picture) {
  auto report = open_report(path);
  if (!picture.empty()) {
    auto matrix = busy_matrix(report->view, by);
    if (!matrix) fail(path, matrix.error());
    Output out(picture);
    // The extension picks the format: only a name ending in ".svg" gets SVG, and any other name
    // (say "x.jpg") gets PNG bytes.
    if (picture.ends_with(".svg")) {
      out.write(heatmap_svg(*matrix, by, path));
    } else {
      out.write(heatmap_png(*matrix, by, path));
    }
    out.commit();
  }
  // Computed separately from the picture's matrix, so it runs whether or not -o was given.
  auto rows = vorn_package::imbalance(report->view, by);
  if (!rows) fail(path, rows.error());
  // rows_shown picks how many rows to show from the total, the optional --top, the format and
  // kTextRows.
  print_document(document(by, path, *rows, rows_shown(rows->size(), top, format, kTextRows)), format);
  return 0;
}

}  // namespace

// Gives other callers this command's JSON document for rows they already hold, with their own
// `shown`.
ordered_json imbalance_document(AnalysisKey by, const std::string& path, std::span<const ImbalanceRow> rows,
                                std::size_t shown) {
  return document(by, path, rows, shown).json();
}

Command add_imbalance(CLI::App& command) {
  struct Options {
    // `by` stays a string until run time, when key_named turns it into an AnalysisKey.
    std::string report, by = "phase", out;
    std::size_t top = 0;
    FormatOption format;
  };
  auto o = std::make_shared<Options>();
  command.add_option("REPORT", o->report)->required();
  add_key_option(command, o->by);
  // The option pointer is kept so the callback can tell "--top 0" apart from no --top, by way of
  // count().
  auto* top = command.add_option("--top", o->top, "Rows to show (text: 20, JSON: all)")
                   ->check(whole_number(0, SIZE_MAX));
  add_format_option(command, o->format);
  command.add_option("-o,--output", o->out, "A picture (.svg or .png): tiles x groups, busy share, stragglers marked");
  command.footer(
      "Per phase (or epoch, operation, kernel, tile), how the tiles' busy cycles\n"
      "spread, the straggler tile, and the cycles a perfect balance would save;\n"
      "below, the tiles that were the straggler most often. With -o, a picture of\n"
      "tiles x groups.");
  // The callback captures the shared Options, which keeps the parsed values alive after
  // add_imbalance returns.
  return {&command, [o, top] {
            return imbalance(o->report, key_named(o->by), top->count() ? std::optional<std::size_t>(o->top) : std::nullopt,
                             o->format.format(), o->out);
          }};
}

}  // namespace cli
