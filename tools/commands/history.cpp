// history: many runs in order (nightly, per commit) as series of the run's
// length and each key's cycles, where each series changed for good rather
// than by noise, and a gate for CI on the newest run.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/documents.hpp"
#include "core/cli.hpp"
#include "core/inputs.hpp"
#include "core/keys.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/progress.hpp"
#include "core/standard_output.hpp"
#include "page/history_page.hpp"
#include "render/document.hpp"
#include "render/rows.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kReportSuffix = ".vprof";

// A run as named: a report, or a directory standing for the reports
// directly in it, by name.
std::vector<std::string> reports_of(const std::vector<std::string>& runs) {
  // Run order is kept as given. A name that is not a directory passes through unchecked and is
  // only opened later. A directory is replaced by its .vprof files.
  std::vector<std::string> out;
  for (const std::string& run : runs) {
    std::error_code ec;
    if (!fs::is_directory(run, ec)) {
      out.push_back(run);
      continue;
    }
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(run, ec)) {
      const std::string name = entry.path().filename().string();
      // The name must be longer than the suffix, so a file called just ".vprof" is skipped, as are
      // directories that end in it.
      if (name.size() > kReportSuffix.size() && name.ends_with(kReportSuffix) && !entry.is_directory(ec)) {
        found.push_back(entry.path().string());
      }
    }
    // ec is checked once, after the loop, so a failure to open the directory or to inspect any
    // entry fails the whole command.
    if (ec) fail(kIoError, run, ec.message());
    if (found.empty()) fail(kIoError, run, "a directory without .vprof files: no runs to read");
    // The order is plain string order of the paths, so "run10.vprof" sorts before "run2.vprof".
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// A run's label: its file name without folders and without ".vprof".
std::string label_of(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  // Example: "runs/a.vprof" becomes "a", while "runs/a.txt" keeps its name.
  if (name.ends_with(kReportSuffix)) name.resize(name.size() - kReportSuffix.size());
  return name;
}

// A series as eight heights of a block, from its least value to its most.
std::string sparkline(std::span<const std::uint64_t> values) {
  static constexpr const char* kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  if (values.empty()) return "";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::string out;
  for (std::uint64_t v : values) {
    // level = round((v - low) * 7 / (high - low)). With low 100 and high 200, a value of 150 gives
    // 3.5 + 0.5 = 4, the fifth block. A constant series gives level 0 throughout, and std::min
    // keeps the index at 7 or below.
    const std::size_t level =
        *high == *low ? 0 : static_cast<std::size_t>(static_cast<double>(v - *low) * 7.0 / static_cast<double>(*high - *low) + 0.5);
    out += kBlocks[std::min<std::size_t>(level, 7)];
  }
  return out;
}

ordered_json series_json(const History& h) {
  ordered_json out = ordered_json::array();
  for (const HistorySeries& s : h.series) {
    // Each series becomes one object holding its key, in the same JSON shape as the rows use, and
    // all its values, oldest first.
    out.push_back({{"key", rows_detail::json_of<KeyValue>(s.key)}, {"values", s.values}});
  }
  return out;
}

Document document(const History& h, bool critical) {
  const std::string what = critical ? fmt::format("{} on the critical path", to_string(h.by)) : to_string(h.by);
  // The first string is the full title with the change count; the second drops the count.
  Document doc(fmt::format("History by {}: {} runs, {} change point{}", what, h.runs.size(), h.changes.size(),
                           h.changes.size() == 1 ? "" : "s"),
               fmt::format("History by {}: {} runs", what, h.runs.size()));
  doc.fact("by", to_string(h.by)).fact("runs", h.runs).fact("series", series_json(h));
  if (!h.runs.empty()) {
    doc.text_line(fmt::format("From {} to {}", display(h.runs.front()), display(h.runs.back())));
  }
  if (h.changes.empty()) doc.text_line("No change points: every series stays within its noise");
  // Rows by index in JSON and CSV; people read the newest change first.
  DocumentTable table = document_table("changes", std::span<const ChangePoint>(h.changes), h.changes.size(),
                                       key_heading(h.by), !groups_by_text(h.by));
  // Reversing before the stable sort makes changes at the same run index also come out in the
  // reverse of their stored order.
  std::vector<ChangePoint> newest_first(h.changes.rbegin(), h.changes.rend());
  std::stable_sort(newest_first.begin(), newest_first.end(),
                   [](const ChangePoint& a, const ChangePoint& b) { return a.index > b.index; });
  table.people = rows_table(std::span<const ChangePoint>(newest_first), key_heading(h.by), !groups_by_text(h.by));
  table.text_title = "Change points, newest first:";
  table.markdown_title = "Change points, newest first:";
  // The text view shows no empty table because the line above already says so; Markdown gets its
  // own sentence instead.
  table.shown_when_empty = false;
  table.markdown_when_empty = "No change points: every series stays within its noise.";
  doc.table(std::move(table));
  // Each series: its newest value and its course.
  Table lines({{"Series", false}, {"Last", true}, {"Runs", false}});
  for (const HistorySeries& s : h.series) {
    // A series without values shows "-" as its last value and an empty sparkline.
    lines.add({key_text(s.key), s.values.empty() ? std::string("-") : std::to_string(s.values.back()),
               sparkline(s.values)});
  }
  // Trailing newlines from the table are stripped so the text tail ends at its last row.
  std::string series = "Series (the newest value, then every run's from oldest to newest):\n" + lines.text();
  while (series.ends_with('\n')) series.pop_back();
  doc.text_tail(std::move(series));
  return doc;
}

struct Options {
  std::vector<std::string> runs;
  std::string by = "kernel";
  bool critical = false;
  double threshold = 5, min_change = 1;
  std::size_t min_runs = 3;
  // Held in a shared pointer so that the Command built in add_history can read, after parsing,
  // whether the flag was given.
  std::shared_ptr<bool> fail_on_change = std::make_shared<bool>(false);
  FormatOption format;
  std::string page;
};

int history(const Options& o) {
  const AnalysisKey by = key_named(o.by);
  // --critical and the page's file name are checked before any report is read.
  if (o.critical && !groups_by_text(by)) {
    fail(kIoError, "--critical", fmt::format("by {}; the critical path is by kernel, operation or kind", o.by));
  }
  if (!o.page.empty() && !o.page.ends_with(".html")) fail(kIoError, o.page, "-o writes the page: FILE.html");
  const std::vector<std::string> paths = reports_of(o.runs);
  const ChangePointOptions options{.threshold = o.threshold, .min_change_percent = o.min_change,
                                   .min_runs = o.min_runs};
  // Each report is read once and closed: what is kept of it is its series'
  // values, not its samples.
  std::vector<HistoryRun> runs;
  // Each report is opened inside the loop, so the previous one is released before the next opens;
  // only its HistoryRun is kept.
  runs.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    progress("reading the runs", i, paths.size());
    auto report = open_report(paths[i]);
    auto run = history_run(report->view, by, o.critical);
    if (!run) fail(paths[i], run.error());
    // The label always comes from the path, whatever history_run set.
    run->label = label_of(paths[i]);
    runs.push_back(std::move(*run));
  }
  progress("reading the runs", paths.size(), paths.size());
  auto h = vorn_package::history(runs, by, o.critical, options);
  if (!h) fail("history", h.error());
  // The page is written and committed before anything goes to standard output.
  if (!o.page.empty()) {
    const std::string html = history_page_html(document(*h, o.critical).json());
    Output out(o.page);
    out.write(html);
    out.commit();
  }
  // With -o the document is printed only when a format was asked for explicitly; otherwise just
  // the one-line notice about the page appears.
  if (o.page.empty() || o.format.json || o.format.name != "text") print_document(document(*h, o.critical), o.format.format());
  if (!o.page.empty()) {
    print_out(fmt::format("{}: the history of {} runs ({} change point{})\n", display(o.page), h->runs.size(),
                          h->changes.size(), h->changes.size() == 1 ? "" : "s"));
  }
  // Without --fail-on-change the exit status never depends on the series.
  if (!*o.fail_on_change) return kSuccess;
  // The gate: the newest run against the level of the runs before it.
  const std::vector<std::uint64_t>& lengths = h->series.front().values;
  // The gate reads the first series, which the help text describes as the run's length, as
  // doubles, and applies the same change-point options.
  std::vector<double> values(lengths.begin(), lengths.end());
  auto newest = newest_run(values, options);
  if (!newest) fail("history", newest.error());
  if (!newest->slower) return kSuccess;
  // Standard output is flushed first, so the printed document comes before the message on standard
  // error.
  std::fflush(stdout);
  // The percent is 100 * (value - level) / level: a value of 1100 against a level of 1000 shows
  // 10. A zero level has no percent and shows "from 0".
  fmt::print(stderr,
             "vorn-package: the newest run {} is slower than the level before it: {} cycles against a median of {} "
             "over its last {} runs ({}), beyond the noise ({} x {:.1f} cycles)\n",
             display(h->runs.back()), newest->value, newest->level, newest->level_runs,
             percent_change(newest->level != 0 ? std::optional(100 * (newest->value - newest->level) / newest->level)
                                               : std::nullopt,
                            "from 0"),
             o.threshold, newest->sigma);
  // kVerdict is the "newest run is slower" status, kept apart from the status for trouble.
  return kVerdict;
}

}  // namespace

Command add_history(CLI::App& command) {
  auto o = std::make_shared<Options>();
  command.add_option("RUN", o->runs, "Reports in order, oldest first; a directory stands for its *.vprof by name")
      ->required();
  add_key_option(command, o->by);
  command.add_flag("--critical", o->critical,
                   "Each key's cycles on the run's critical path (whatif's critical_cycles) instead of on all tiles");
  command.add_option("--threshold", o->threshold, "A change counts at this many times the noise")
      ->check(finite_non_negative())
      ->capture_default_str();
  command.add_option("--min-change", o->min_change, "... and when it is at least PCT percent of the level before")
      ->check(finite_non_negative())
      ->capture_default_str()
      ->option_text("PCT");
  command.add_option("--min-runs", o->min_runs, "Runs on each side of a change, at least")
      ->check(whole_number(1, kMaxSeriesLength))
      ->capture_default_str()
      ->option_text("M");
  // The flag writes through the shared pointer, the same bool the Command reads as verdict_asked.
  command.add_flag("--fail-on-change", *o->fail_on_change,
                   "Exit 1 when the newest run is slower than the level of the runs before it");
  add_format_option(command, o->format);
  command.add_option("-o,--output", o->page, "A page of the series and their changes (FILE.html), to open offline");
  command.footer(
      "Runs in order (nightly, per commit) as series: the run's length (its longest\n"
      "tile) and each key's cycles on all tiles (with --critical, on the run's\n"
      "critical path), and where each series changed for good rather than by noise:\n"
      "binary segmentation that places a change by ranks and accepts it when the\n"
      "medians before and after differ by --threshold times the noise (estimated\n"
      "from successive differences) and by --min-change percent, with --min-runs\n"
      "runs on each side. JSON: {by, runs, series, changes}; CSV: the changes; text:\n"
      "the changes newest first, then each series with a sparkline. A run's label is\n"
      "its file name without .vprof. With --fail-on-change, exit status 1 when the\n"
      "newest run is slower than the level before it (a gate for CI that needs no\n"
      "later runs); then any trouble exits 2.");
  Command c{&command, [o] { return history(*o); }};
  // The runner shares the flag's bool and reads it after parsing, which is how it knows whether a
  // verdict was asked for.
  c.verdict_asked = o->fail_on_change;
  return c;
}

}  // namespace cli
