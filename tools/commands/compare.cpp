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
#include "render/document.hpp"
#include "commands/documents.hpp"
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

// The run's change as people read it: "+2.8%", or "no base run".
std::string run_change(const Comparison& c) {
  // When there is no percentage, which happens when the base run has no cycles, the fallback text
  // is shown instead.
  return percent_change(c.run_delta_percent, "no base run");
}

// Whether the run grew by more than `limit` percent; from nothing, any
// growth is more.
bool grew_above(const Comparison& c, double limit) {
  // The cycle counts are checked first, so a run that stayed the same or shrank never trips the
  // gate. When there is no percentage, any growth counts. For example, 1000 → 1030 cycles is 3%:
  // it passes a limit of 5 but trips a limit of 2.
  if (c.new_run_cycles <= c.base_run_cycles) return false;
  return !c.run_delta_percent || *c.run_delta_percent > limit;
}

// The key that changed the run most on its critical path, as one sentence;
// or why there is none to name. Nothing for a key off the critical path
// (tile, phase, epoch).
std::optional<std::string> critical_line(const Comparison& c) {
  // A recorded reason the critical paths can't be compared takes precedence. Without new model
  // cycles, as for tile, phase or epoch keys, there is no line at all.
  if (c.critical_path_missing) return fmt::format("On the critical path: nothing to say: {}", *c.critical_path_missing);
  if (!c.new_model_cycles) return std::nullopt;
  // The counts are unsigned, so this is computed modulo 2^64 and then read as signed. A shrinking
  // run therefore gives a negative delta: 1000 → 900 cycles yields −100.
  const auto run_delta = static_cast<std::int64_t>(c.new_run_cycles - c.base_run_cycles);
  const ComparisonRow* largest = nullptr;
  // Negating in unsigned arithmetic gives even the most negative int64 delta its absolute value,
  // with no signed overflow.
  auto magnitude = [](std::int64_t d) { return d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d); };
  for (const ComparisonRow& row : c.rows) {
    if (!row.critical_delta_cycles) continue;
    const std::uint64_t m = magnitude(*row.critical_delta_cycles);
    if (m == 0) continue;
    // The largest absolute critical delta wins, whatever its sign. Ties go to the smaller key, so
    // the sentence does not depend on row order. Zero deltas were skipped above, so if no key
    // moved, the "no … changed" sentence follows.
    if (!largest || m > magnitude(*largest->critical_delta_cycles) ||
        (m == magnitude(*largest->critical_delta_cycles) && row.key < largest->key)) {
      largest = &row;
    }
  }
  if (!largest) return fmt::format("On the critical path: no {} changed, of the run's {} cycles", to_string(c.by),
                                   signed_grouped(run_delta));
  return fmt::format("On the critical path: {} {} of the run's {} cycles", key_text(largest->key),
                     signed_grouped(*largest->critical_delta_cycles), signed_grouped(run_delta));
}

Document document(const Comparison& c, std::size_t shown) {
  // An unset path shows as empty text rather than stopping the document from being built.
  const std::string base_path = c.base_path.value_or(""), new_path = c.new_path.value_or("");
  Document doc(fmt::format("Comparison by {}:", to_string(c.by)),
               fmt::format("Run comparison by {}: `{}` → `{}`", to_string(c.by), markdown_cell(base_path),
                           markdown_cell(new_path)));
  doc.facts(c)
      .text_line(fmt::format("Base: {} (run: {} cycles, its longest tile)", display(base_path), c.base_run_cycles))
      .text_line(fmt::format("New:  {} (run: {} cycles, {})", display(new_path), c.new_run_cycles, run_change(c)))
      .markdown_paragraph(fmt::format("**Run:** {} → {} cycles ({}), its longest tile.", c.base_run_cycles,
                                      c.new_run_cycles, run_change(c)));
  // The sentence goes into the text output as is; in Markdown it is escaped as a cell and closed
  // with a period.
  if (std::optional<std::string> line = critical_line(c)) {
    doc.text_line(*line).markdown_paragraph(markdown_cell(*line) + ".");
  }
  // `shown` is the row limit already worked out by rows_shown from --top and the format.
  doc.table(document_table("rows", std::span<const ComparisonRow>(c.rows), shown, key_heading(c.by),
                            !groups_by_text(c.by)));
  return doc;
}

int compare(const std::string& base_path, const std::string& new_path, AnalysisKey by, bool by_critical,
            std::optional<std::size_t> top, Format format, std::optional<double> fail_above) {
  // Both opened reports stay in scope until return, because each view lives only as long as its
  // mapping.
  auto base = open_report(base_path);
  auto now = open_report(new_path);
  auto compared = vorn_package::compare(base->view, now->view, by);
  // A failed comparison ends the command with status 2 for an I/O error, or 1 otherwise.
  if (!compared) fail("compare", compared.error());
  Comparison& c = *compared;
  c.base_path = base_path;
  c.new_path = new_path;
  // Rows keep the order compare produced unless --sort critical re-sorts them by critical delta.
  if (by_critical) sort_by_critical_delta(c);
  print_document(document(c, rows_shown(c.rows.size(), top, format, kTextRows)), format);
  // The gate is checked after the document is printed. stdout is flushed first, so the full report
  // comes out before the verdict line on stderr when both go to the same terminal.
  if (fail_above && grew_above(c, *fail_above)) {
    std::fflush(stdout);
    if (c.run_delta_percent) {
      fmt::print(stderr, "vorn-package: the run grew by {} (from {} to {} cycles), more than {}%\n", run_change(c),
                 c.base_run_cycles, c.new_run_cycles, *fail_above);
    } else {
      fmt::print(stderr, "vorn-package: the run grew from 0 to {} cycles; the base run has none to compare with\n",
                 c.new_run_cycles);
    }
    // A tripped gate returns kVerdict (exit 1, per the footer). Any trouble instead exits 2
    // through fail.
    return kVerdict;
  }
  return kSuccess;
}

}  // namespace

ordered_json compare_document(const Comparison& c, std::size_t shown) { return document(c, shown).json(); }

Command add_compare(CLI::App& command) {
  struct Options {
    // The defaults for top and fail_above are never used as limits. The callback checks count()
    // and passes nullopt when the option was absent, so an explicit 0 stays distinct from no
    // option.
    std::string base, now, by = "kernel", sort = "total";
    std::size_t top = 0;
    FormatOption format;
    double fail_above = 0;
  };
  // The options are shared with the callback returned below, so they outlive this function.
  auto o = std::make_shared<Options>();
  command.add_option("BASE", o->base, "The earlier run's report")->required();
  command.add_option("NEW", o->now, "The later run's report")->required();
  add_key_option(command, o->by);
  auto* top = command.add_option("--top", o->top, "Rows to show (text: 20, JSON: all)")
                   ->check(whole_number(0, SIZE_MAX));
  command.add_option("--sort", o->sort, "Rows by |delta_cycles| (total) or by |critical_delta_cycles| (critical)")
      ->check(CLI::IsMember({"total", "critical"}))
      ->capture_default_str();
  add_format_option(command, o->format);
  auto* fail_above = command.add_option("--fail-above", o->fail_above,
                                         "Exit 1 when the run grew by more than PCT percent")
                         ->check(finite_non_negative());
  command.footer(
      "What changed from one run to the next, per kernel (or operation, kind, tile,\n"
      "phase, epoch), the largest changes first. By kernel, operation or kind, each\n"
      "key's cycles on the two runs' critical paths too (what it added to the run;\n"
      "--sort critical ranks by them), with the runs' barrier to barrier lengths: the\n"
      "model's change is the critical deltas plus the barriers' change. With\n"
      "--fail-above, exit status 1 when the run grew by more than PCT percent; any\n"
      "trouble exits 2.");
  // Exits::Verdict declares that this command can end with the gate's status, besides success and
  // trouble.
  return {&command,
          [o, top, fail_above] {
            return compare(o->base, o->now, key_named(o->by), o->sort == "critical",
                           top->count() ? std::optional<std::size_t>(o->top) : std::nullopt, o->format.format(),
                           fail_above->count() ? std::optional<double>(o->fail_above) : std::nullopt);
          },
          Exits::Verdict};
}

}  // namespace cli
