// report: per tile cycles, time and kind shares of a run, and its top
// kernels and operations (the library's run summary).

#include <memory>
#include <span>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cli.hpp"
#include "core/inputs.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/standard_output.hpp"
#include "render/document.hpp"
#include "commands/documents.hpp"
#include "render/rows.hpp"
#include "render/table.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

// A clock of 0 Hz means the summary has cycles but no time base, so the text says that instead of
// printing "0 Hz"; 1000000000 gives "1000000000 Hz".
std::string clock_text(const RunSummary& run) {
  return run.clock_hz ? fmt::format("{} Hz", run.clock_hz) : std::string("none (0 Hz): cycles only, no times");
}

// The facts are given twice: as two text lines for the terminal, and as one Markdown paragraph
// that adds the cycle total of all tiles.
Document document(const RunSummary& run, const std::string& path) {
  Document doc(fmt::format("Profile report: {}", display(path)),
               fmt::format("Profile report: `{}`", markdown_cell(path)));
  doc.facts(run)
      .text_line(fmt::format("Clock: {}", clock_text(run)))
      .text_line(fmt::format("Tiles: {}", run.tiles.size()))
      .markdown_paragraph(fmt::format("Clock: {}. Tiles: {}. Cycles of all tiles: {}.", clock_text(run),
                                      run.tiles.size(), run.total_cycles));
  // Every row is kept here, because the top lists were already cut to top_n when run_summary built
  // them.
  const auto all = SIZE_MAX;
  doc.table(document_table("tiles", std::span<const RunTileRow>(run.tiles), all));
  // Each entry pairs a JSON key, a pointer to one of the run's top lists and the word used in both
  // titles, so the two tables are built the same way without copying their rows.
  for (auto [key, rows, what] : {std::tuple{"top_kernels", &run.top_kernels, "kernels"},
                                 std::tuple{"top_operations", &run.top_operations, "operations"}}) {
    DocumentTable t = document_table(key, std::span<const RunKeyRow>(*rows), all);
    t.text_title = fmt::format("Top {} by total cycles:", what);
    t.markdown_title = fmt::format("#### Top {} by total cycles", what);
    doc.table(std::move(t));
  }
  return doc;
}

// The path is passed both to open the report and to name the file in any error and in the title.
int report(const std::string& path, std::size_t top_n, Format format) {
  auto opened = open_report(path);
  auto run = run_summary(opened->view, top_n);
  if (!run) fail(path, run.error());
  print_document(document(*run, path), format);
  return 0;
}

}  // namespace

// Gives other code the same document as JSON, summarized from the given sample columns; report
// errors name the path, as on the command line.
ordered_json report_document(const ProfileReportView& report, const SampleColumns& samples, const std::string& path,
                             std::size_t top) {
  auto run = run_summary(report, samples, top);
  if (!run) fail(path, run.error());
  return document(*run, path).json();
}

// Like the overload above, but run_summary works from the report alone.
ordered_json report_document(const ProfileReportView& report, const std::string& path, std::size_t top) {
  auto run = run_summary(report, top);
  if (!run) fail(path, run.error());
  return document(*run, path).json();
}

// The options live in a shared_ptr because CLI11 writes parsed values into its fields, and the
// returned lambda reads them later, after parsing.
Command add_report(CLI::App& command) {
  struct Options {
    std::string report;
    std::size_t top = kReportTop;
    FormatOption format;
  };
  auto o = std::make_shared<Options>();
  command.add_option("REPORT", o->report)->required();
  // Zero is accepted; the default shown in --help is kReportTop.
  command.add_option("--top", o->top, "Kernels and operations to list")
      ->check(whole_number(0, SIZE_MAX))
      ->capture_default_str();
  add_format_option(command, o->format, "csv: the tiles' table; markdown: every table");
  command.footer(
      "Per tile cycles, time and the share of each step kind; the top kernels and\n"
      "operations. CSV holds the tiles' table, Markdown every table.");
  return {&command, [o] { return report(o->report, o->top, o->format.format()); }};
}

}  // namespace cli
