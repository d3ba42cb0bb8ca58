// compare: what changed between two runs, per kernel (or operation, kind,
// tile, phase, epoch), the largest changes first; with --fail-above, a gate
// for CI on the run's length.

#include <cmath>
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
#include "render/rows.hpp"
#include "render/table.hpp"
#include "core/inputs.hpp"
#include "core/output.hpp"
#include "core/standard_output.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

// Rows the text shows unless --top says otherwise.
constexpr std::size_t kTextRows = 20;

ordered_json percent_json(const std::optional<double>& percent) {
  return percent ? ordered_json(*percent) : ordered_json(nullptr);
}

// The run's change as people read it: "+2.8%", or "no base run".
std::string run_change(const Comparison& c) {
  return percent_change(c.run_delta_percent, "no base run");
}

// Whether the run grew by more than `limit` percent; from nothing, any
// growth is more.
bool grew_above(const Comparison& c, double limit) {
  if (c.new_run_cycles <= c.base_run_cycles) return false;
  return !c.run_delta_percent || *c.run_delta_percent > limit;
}

int compare(const std::string& base_path, const std::string& new_path, AnalysisKey by, std::optional<std::size_t> top,
            Format format, std::optional<double> fail_above) {
  const bool json = format == Format::Json;
  auto base = open_report(base_path);
  auto now = open_report(new_path);
  auto compared = vorn_package::compare(base->view, now->view, by);
  if (!compared) fail("compare", compared.error());
  const Comparison& c = *compared;
  const bool for_machines = json || format == Format::Csv;
  const std::size_t shown = std::min(c.rows.size(), top.value_or(for_machines ? c.rows.size() : kTextRows));
  const std::span<const ComparisonRow> rows = std::span(c.rows).first(shown);
  const Table table = rows_table(rows, key_heading(by), !groups_by_text(by));
  if (json) {
    print_out(compare_document(c, base_path, new_path, shown).dump(2) + "\n");
  } else if (format == Format::Csv) {
    print_out(rows_csv(rows));
  } else if (format == Format::Markdown) {
    {
      // A pull-request comment: what the run did, then the movers.
      std::string md = fmt::format("### Run comparison by {}: `{}` → `{}`\n\n", to_string(by),
                                   markdown_cell(base_path), markdown_cell(new_path));
      md += fmt::format("**Run:** {} → {} cycles ({}), its longest tile.\n\n", c.base_run_cycles, c.new_run_cycles,
                        run_change(c));
      md += table.markdown();
      if (shown < c.rows.size()) md += fmt::format("\n{} more not shown.\n", c.rows.size() - shown);
      print_out(md);
    }
  } else {
    std::string text = fmt::format("Comparison by {}:\n  Base: {} (run: {} cycles, its longest tile)\n", to_string(by),
                                   display(base_path), c.base_run_cycles);
    text += fmt::format("  New:  {} (run: {} cycles, {})\n\n", display(new_path), c.new_run_cycles, run_change(c));
    text += table.text();
    if (shown < c.rows.size()) text += fmt::format("  ({} more; --top N shows more)\n", c.rows.size() - shown);
    print_out(text);
  }
  if (fail_above && grew_above(c, *fail_above)) {
    std::fflush(stdout);
    if (c.run_delta_percent) {
      fmt::print(stderr, "vorn-package: the run grew by {} (from {} to {} cycles), more than {}%\n", run_change(c),
                 c.base_run_cycles, c.new_run_cycles, *fail_above);
    } else {
      fmt::print(stderr, "vorn-package: the run grew from 0 to {} cycles; the base run has none to compare with\n",
                 c.new_run_cycles);
    }
    return kVerdict;
  }
  return kSuccess;
}

}  // namespace

ordered_json compare_document(const Comparison& c, const std::string& base_path, const std::string& new_path,
                              std::size_t shown) {
  const ordered_json rows = rows_json(std::span(c.rows).first(std::min(shown, c.rows.size())));
  return {{"by", to_string(c.by)},
          {"base", {{"path", base_path}, {"run_cycles", c.base_run_cycles}}},
          {"new", {{"path", new_path}, {"run_cycles", c.new_run_cycles}}},
          {"run_delta_percent", percent_json(c.run_delta_percent)},
          {"rows", rows}};
}

Command add_compare(CLI::App& command) {
  struct Options {
    std::string base, now, by = "kernel";
    std::size_t top = 0;
    FormatOption format;
    double fail_above = 0;
  };
  auto o = std::make_shared<Options>();
  command.add_option("BASE", o->base, "The earlier run's report")->required();
  command.add_option("NEW", o->now, "The later run's report")->required();
  add_key_option(command, o->by);
  auto* top = command.add_option("--top", o->top, "Rows to show (text: 20, JSON: all)")
                   ->check(whole_number(0, SIZE_MAX));
  add_format_option(command, o->format);
  auto* fail_above = command.add_option("--fail-above", o->fail_above,
                                         "Exit 1 when the run grew by more than PCT percent")
                         ->check(finite_non_negative());
  command.footer(
      "What changed from one run to the next, per kernel (or operation, kind, tile,\n"
      "phase, epoch), the largest changes first. With --fail-above, exit status 1\n"
      "when the run grew by more than PCT percent; any trouble exits 2.");
  return {&command,
          [o, top, fail_above] {
            return compare(o->base, o->now, key_named(o->by),
                           top->count() ? std::optional<std::size_t>(o->top) : std::nullopt, o->format.format(),
                           fail_above->count() ? std::optional<double>(o->fail_above) : std::nullopt);
          },
          Exits::Verdict};
}

}  // namespace cli
