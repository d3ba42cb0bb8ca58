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
#include "render/documents.hpp"
#include "render/rows.hpp"
#include "render/table.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

ordered_json document(const RunSummary& run) {
  return {{"clock_hz", run.clock_hz},
          {"total_cycles", run.total_cycles},
          {"tiles", rows_json(std::span<const RunTileRow>(run.tiles))},
          {"top_kernels", rows_json(std::span<const RunKeyRow>(run.top_kernels))},
          {"top_operations", rows_json(std::span<const RunKeyRow>(run.top_operations))}};
}

std::string clock_text(const RunSummary& run) {
  return run.clock_hz ? fmt::format("{} Hz", run.clock_hz) : std::string("none (0 Hz): cycles only, no times");
}

std::string text_of(const RunSummary& run, const std::string& path) {
  std::string text = fmt::format("Profile report: {}\n  Clock: {}\n  Tiles: {}\n\n", display(path), clock_text(run),
                                 run.tiles.size());
  text += rows_table(std::span<const RunTileRow>(run.tiles)).text();
  text += "\nTop kernels by total cycles:\n" + rows_table(std::span<const RunKeyRow>(run.top_kernels)).text();
  text += "\nTop operations by total cycles:\n" + rows_table(std::span<const RunKeyRow>(run.top_operations)).text();
  return text;
}

std::string markdown_of(const RunSummary& run, const std::string& path) {
  std::string md = fmt::format("### Profile report: `{}`\n\n", markdown_cell(path));
  md += fmt::format("Clock: {}. Tiles: {}. Cycles of all tiles: {}.\n\n", clock_text(run), run.tiles.size(),
                    run.total_cycles);
  md += rows_table(std::span<const RunTileRow>(run.tiles)).markdown();
  md += "\n#### Top kernels by total cycles\n\n" + rows_table(std::span<const RunKeyRow>(run.top_kernels)).markdown();
  md += "\n#### Top operations by total cycles\n\n" +
        rows_table(std::span<const RunKeyRow>(run.top_operations)).markdown();
  return md;
}

int report(const std::string& path, std::size_t top_n, Format format) {
  auto opened = open_report(path);
  auto run = run_summary(opened->view, top_n);
  if (!run) fail(path, run.error());
  switch (format) {
    case Format::Json: print_out(document(*run).dump(2) + "\n"); break;
    case Format::Csv: print_out(rows_csv(std::span<const RunTileRow>(run->tiles))); break;
    case Format::Markdown: print_out(markdown_of(*run, path)); break;
    case Format::Text: print_out(text_of(*run, path)); break;
  }
  return 0;
}

}  // namespace

ordered_json report_document(const ProfileReportView& report, const SampleColumns& samples, const std::string& path,
                             std::size_t top) {
  auto run = run_summary(report, samples, top);
  if (!run) fail(path, run.error());
  return document(*run);
}

ordered_json report_document(const ProfileReportView& report, const std::string& path, std::size_t top) {
  auto run = run_summary(report, top);
  if (!run) fail(path, run.error());
  return document(*run);
}

Command add_report(CLI::App& command) {
  struct Options {
    std::string report;
    std::size_t top = kReportTop;
    FormatOption format;
  };
  auto o = std::make_shared<Options>();
  command.add_option("REPORT", o->report)->required();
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
