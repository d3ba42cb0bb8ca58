// html: the page of a run. One HTML file that opens offline from disk: the
// run, its heaviest kernels, its supersteps and stragglers, its timeline,
// with a package the memory of its tiles, with a base run what changed. The
// data is the commands' own JSON documents, embedded once; a small script of
// ours draws the tables and charts from it, and the pictures are the ones
// the commands draw, embedded. Nothing is loaded from the network.

#include <malloc.h>

#include <future>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cli.hpp"
#include "render/documents.hpp"
#include "pictures/heatmap.hpp"
#include "core/inputs.hpp"
#include "pictures/memory_picture.hpp"
#include "core/output.hpp"
#include "page/page.hpp"
#include "pictures/timeline.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

struct Supersteps {
  ordered_json document;
  std::string heatmap;  // SVG
};

struct Memory {
  ordered_json by_tile;
  ordered_json labels;  // the largest labels' rows
  std::string grid;     // SVG
};

constexpr std::size_t kPageLabels = 10;

struct Options {
  std::string run, package, base, out;
};

// The page's analyses make and drop blocks of up to tens of MB, one after
// another and on several threads. Freed memory is kept for the next block
// rather than returned at once: each fresh page's first touch costs a fault
// (and, on a virtual machine, its host's as well).
void keep_freed_memory() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_TOP_PAD, 64 << 20);
}

int html(const Options& o) {
  keep_freed_memory();
  // Each input is opened (and checked) on a thread of its own, and what
  // needs only one input is made there (the base run's totals, the memory
  // map); the run is read once into columns, from which the timeline is
  // drawn on a thread of its own, and the busy matrix's picture on another,
  // while this one makes the rest. They share nothing but what they read.
  auto opened_base = std::async(std::launch::async, [&] {
    return o.base.empty() ? nullptr : open_report(o.base);
  });
  auto opened_package = std::async(std::launch::async, [&] {
    return o.package.empty() ? nullptr : open_package(o.package, Reading::Whole);
  });
  auto memory = std::async(std::launch::async, [&]() -> std::optional<Memory> {
    std::unique_ptr<OpenPackage> package = opened_package.get();
    if (!package) return std::nullopt;
    auto map = memory_map(package->view);
    if (!map) fail(o.package, map.error());
    return Memory{memory_document(*map, MemoryKey::Tile, SIZE_MAX),
                  memory_document(*map, MemoryKey::Label, kPageLabels)["rows"], memory_grid_svg(*map, o.package)};
  });
  auto base_totals = std::async(std::launch::async, [&]() -> std::optional<CycleTotals> {
    std::unique_ptr<OpenReport> base = opened_base.get();
    if (!base) return std::nullopt;
    auto totals = cycle_totals(base->view, AnalysisKey::Kernel);
    if (!totals) fail(o.base, totals.error());
    return std::move(*totals);
  });
  auto run = open_report(o.run);
  const ProfileReportView& view = run->view;
  // Each analysis is a pass over the mapped report that keeps per tile and
  // per group state only, so that the page of a run of any length takes
  // memory of its tiles and supersteps, not of its samples. The timeline
  // and the busy matrix's picture are made on threads of their own.
  // A report without a clock has no times to draw: its page has no timeline.
  auto timeline = std::async(std::launch::async, [&]() -> std::optional<TimelinePicture> {
    if (view.clock_hz() == 0) return std::nullopt;
    return timeline_svg(view, o.run);
  });
  auto heatmap = std::async(std::launch::async, [&] {
    auto matrix = busy_matrix(view, AnalysisKey::Phase);
    if (!matrix) fail(o.run, matrix.error());
    return heatmap_svg(*matrix, AnalysisKey::Phase, o.run);
  });
  auto rows = imbalance(view, AnalysisKey::Phase);
  if (!rows) fail(o.run, rows.error());
  Supersteps steps{imbalance_document(AnalysisKey::Phase, *rows, rows->size()), heatmap.get()};
  std::optional<ordered_json> compared;
  if (std::optional<CycleTotals> before = base_totals.get()) {
    auto now = cycle_totals(view, AnalysisKey::Kernel);
    if (!now) fail(o.run, now.error());
    auto c = compare(*before, *now);
    if (!c) fail("compare", c.error());
    compared = compare_document(*c, o.base, o.run, c->rows.size());
  }

  // What to speed up first: a run out of lockstep has no answer, which the
  // page says rather than going without a page.
  ordered_json speedup;
  if (auto w = whatif(view, AnalysisKey::Kernel)) {
    speedup = whatif_document(*w, w->rows.size());
  } else {
    speedup = {{"error", w.error().message()}};
  }
  ordered_json data = {{"whatif", std::move(speedup)}, {"report", report_document(view, o.run, kReportTop)}};
  data["imbalance"] = std::move(steps.document);
  std::optional<TimelinePicture> picture = timeline.get();
  std::optional<Memory> tiles = memory.get();
  if (tiles) data["memory"] = std::move(tiles->by_tile);
  if (compared) data["compare"] = std::move(*compared);
  const ordered_json page = {
      {"version", std::string(version())},
      {"run", o.run},
      {"package", o.package.empty() ? ordered_json(nullptr) : ordered_json(o.package)},
      {"base", o.base.empty() ? ordered_json(nullptr) : ordered_json(o.base)},
      {"memory_labels", tiles ? std::move(tiles->labels) : ordered_json::array()}};

  const std::string html = page_html({.run = o.run,
                                      .data = std::move(data),
                                      .page = page,
                                      .heatmap = std::move(steps.heatmap),
                                      .timeline = picture ? std::optional(std::move(picture->svg)) : std::nullopt,
                                      .memory = tiles ? std::optional(std::move(tiles->grid)) : std::nullopt});
  Output out(o.out);
  out.write(html);
  out.commit();
  if (o.out != "-") print_out(fmt::format("{}: the page of {} ({} bytes)\n", o.out, display(o.run), html.size()));
  return 0;
}

}  // namespace

Command add_html(CLI::App& tool) {
  auto o = std::make_shared<Options>();
  auto* command = tool.add_subcommand("html", "One self-contained HTML page of a run, to open offline");
  command->add_option("RUN", o->run, "The run's profile report")->required();
  command->add_option("--package", o->package, "Its package: adds the memory of its tiles");
  command->add_option("--base", o->base, "An earlier run's report: adds what changed since");
  command->add_option("-o,--output", o->out, "The page (HTML), or - for standard output")->required();
  return {command, [o] { return html(*o); }};
}

}  // namespace cli
