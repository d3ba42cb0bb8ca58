// whatif: what to speed up first. The run followed barrier to barrier (the
// library's critical path); per kernel (operation, kind) what it would save
// if it took no time, and what named keys made faster would save.

#include <cmath>
#include <memory>
#include <span>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cli.hpp"
#include "core/inputs.hpp"
#include "core/keys.hpp"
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

// Default row count for text output when --top is not given; rows_shown decides the count for
// other formats.
constexpr std::size_t kTextRows = 10;

// Cycles as people read them: whole, half away from zero; a share.
std::string cycles_text(double cycles) { return value_text(cycles, ColumnDisplay::Whole); }
// Example: 12.5 is shown as a share, the same way the table shows percentages.
std::string percent_text(double percent) { return value_text(percent, ColumnDisplay::Percent); }

// What the text says before its table, a paragraph a line: what the model
// is worth on this run, which key to speed up first, and what the named
// projections would save.
std::vector<std::string> answer_lines(const WhatIf& w) {
  const WhatIfSummary& s = w.summary;
  // With no intervals there is nothing to follow barrier to barrier, so the answer is this single
  // line.
  if (s.intervals == 0) return {"The run has no samples: nothing to speed up."};
  // Gives cycles as a share of the run, e.g. 250 of 1000 run cycles gives 25%. A run of 0 cycles
  // gives 0 rather than dividing by zero.
  const auto of_run = [&](double cycles) {
    return percent_text(s.run_cycles ? 100.0 * cycles / static_cast<double>(s.run_cycles) : 0);
  };
  std::vector<std::string> lines;
  // When model_cycles equals run_cycles, the line says "fits the run exactly" instead of a
  // percentage.
  lines.push_back(fmt::format(
      "Run: {} cycles (its longest tile). Barrier to barrier: {} cycles over {} interval{}, {} cycles of them in "
      "barriers; the model {}.",
      s.run_cycles, s.model_cycles, s.intervals, s.intervals == 1 ? "" : "s", s.barrier_cycles,
      s.model_cycles == s.run_cycles ? std::string("fits the run exactly")
                                     : fmt::format("is {} of the run", of_run(static_cast<double>(s.model_cycles)))));
  lines.push_back(fmt::format("Perfectly balanced intervals would save {} cycles ({}).",
                              cycles_text(s.balance_saving_cycles), of_run(s.balance_saving_cycles)));
  // The first row is the one named to speed up first. It is named only when removing it would save
  // cycles.
  if (!w.rows.empty() && w.rows.front().saving_if_free_cycles > 0) {
    const WhatIfRow& top = w.rows.front();
    lines.push_back(fmt::format(
        "Speed up {} first: if it took no time the run would be {} cycles ({}) shorter; 20% faster saves {}.",
        display(top.key), cycles_text(top.saving_if_free_cycles), percent_text(top.saving_if_free_percent),
        cycles_text(top.saving_if_fifth_faster_cycles)));
  } else if (!w.rows.empty()) {
    // Rows exist, but the first saves nothing if free, so no key is named.
    lines.push_back(fmt::format("No single {} on its own makes the run shorter.", to_string(w.by)));
  }
  // Tests whether the projection was computed (set only when --faster was given), not whether it
  // saves anything. projected_cycles and saving_percent are dereferenced on the assumption that
  // they are set along with it.
  if (s.saving_cycles) {
    std::vector<std::string> named;
    for (const Faster& f : s.faster) named.push_back(fmt::format("{} {}% faster", display(f.key), f.percent));
    lines.push_back(fmt::format("With {}: the run would be {} cycles, {} ({}) shorter.", fmt::join(named, ", "),
                                cycles_text(*s.projected_cycles), cycles_text(*s.saving_cycles),
                                percent_text(*s.saving_percent)));
  }
  return lines;
}

Document document(const WhatIf& w, const std::string& path, std::size_t shown) {
  Document doc(fmt::format("What to speed up first, by {}: {}", to_string(w.by), display(path)),
               fmt::format("What to speed up first, by {}: `{}`", to_string(w.by), markdown_cell(path)));
  doc.facts(w);
  // The summary indented under the title; the answer and the projection
  // stand out as paragraphs of their own.
  const std::vector<std::string> lines = answer_lines(w);
  // The first two lines (run and balance) are plain text lines indented under the title. Any later
  // line (top key, projection) becomes its own paragraph. Every line is also a Markdown paragraph.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i < 2) {
      doc.text_line(lines[i]);
    } else {
      doc.text_paragraph(lines[i]);
    }
    doc.markdown_paragraph(markdown_cell(lines[i]));
  }
  DocumentTable t = document_table("rows", std::span<const WhatIfRow>(w.rows), shown, key_heading(w.by));
  // With no rows, the table is left out instead of printed with only its heading.
  t.shown_when_empty = false;
  doc.table(std::move(t));
  return doc;
}

// top is nullopt when --top was absent, so rows_shown can apply the text default of kTextRows.
int whatif(const std::string& path, AnalysisKey by, const std::vector<Faster>& faster, std::optional<std::size_t> top,
           Format format) {
  auto report = open_report(path);
  auto answer = vorn_package::whatif(report->view, by, faster);
  if (!answer) {
    // A question the library refuses (e.g. tiles with different synchronization counts) is charged
    // to --faster with status 2. Any other error goes through fail(path, error), which picks 1 or
    // 2 by kind.
    if (refused_question(answer.error())) fail(kIoError, "--faster", answer.error().message());
    fail(path, answer.error());
  }
  print_document(document(*answer, path, rows_shown(answer->rows.size(), top, format, kTextRows)), format);
  return kSuccess;
}

}  // namespace

// The same document as JSON, for callers outside this file that embed a whatif answer.
ordered_json whatif_document(const WhatIf& w, const std::string& path, std::size_t shown) {
  return document(w, path, shown).json();
}

Command add_whatif(CLI::App& command) {
  // Kept local, since only this command's lambda reads these fields.
  struct Options {
    std::string report, by = "kernel";
    std::vector<std::string> faster;
    std::size_t top = 0;
    FormatOption format;
  };
  auto o = std::make_shared<Options>();
  command.add_option("REPORT", o->report, "The run's profile report")->required();
  add_choice_option(command, "--by", o->by, std::span(kProjectionKeys));
  command.add_option("--faster", o->faster, "KEY=PCT: project KEY PCT percent faster (repeatable)");
  // Any count from 0 up to SIZE_MAX is accepted here; rows_shown interprets the value.
  auto* top = command.add_option("--top", o->top, "Rows to show (text: 10, otherwise all)")
                  ->check(whole_number(0, SIZE_MAX));
  add_format_option(command, o->format);
  command.footer(
      "What to speed up first: the run followed from barrier to barrier (the slowest\n"
      "tile's work in each interval, plus the barrier), what each kernel would save\n"
      "if it took no time, and what the keys named by --faster would save (PCT\n"
      "percent faster, several at once, each percent taken exactly as written). A run\n"
      "whose tiles have different numbers of synchronizations is refused.");
  return {&command, [o, top] {
            std::vector<Faster> faster;
            // Each KEY=PCT is parsed with a percent between 0 and 100. A bad one ends the command
            // before the report is opened.
            for (KeyPercent& f : key_percents("--faster", "KEY", o->faster, 0, 100)) {
              faster.push_back({std::move(f.key), f.percent});
            }
            return whatif(o->report, key_named(o->by), faster,
                          top->count() ? std::optional<std::size_t>(o->top) : std::nullopt, o->format.format());
          }};
}

}  // namespace cli
