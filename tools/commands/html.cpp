// html: the page of a run. One HTML file that opens offline from disk: the
// run, its heaviest kernels, its supersteps and stragglers, its timeline,
// with a package the memory of its tiles, with a base run what changed. The
// data is the commands' own JSON documents, embedded once; a small script of
// ours draws the tables and charts from it, and the pictures are the ones
// the commands draw, embedded. Nothing is loaded from the network.

#include <malloc.h>
#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cli.hpp"
#include "commands/documents.hpp"
#include "pictures/colour_scale.hpp"
#include "pictures/heatmap.hpp"
#include "core/inputs.hpp"
#include "core/keys.hpp"
#include "pictures/memory_picture.hpp"
#include "core/output.hpp"
#include "core/standard_output.hpp"
#include "page/page.hpp"
#include "pictures/timeline.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

// Memory for the run's columns, tens of MB at device scale, advised to be
// backed by huge pages where the system allows: each 4 kB page's first
// touch costs a fault, which on a virtual machine weighs as much as filling
// the page.
class ColumnMemory {
 public:
  explicit ColumnMemory(std::size_t bytes) : size_((bytes + kHuge - 1) / kHuge * kHuge) {
    if (size_ == 0) return;
    data_ = static_cast<std::byte*>(std::aligned_alloc(kHuge, size_));
    if (!data_) throw std::bad_alloc();
    ::madvise(data_, size_, MADV_HUGEPAGE);  // advice: without it the pages are small
  }
  ~ColumnMemory() { std::free(data_); }
  ColumnMemory(const ColumnMemory&) = delete;
  ColumnMemory& operator=(const ColumnMemory&) = delete;

  // The next `n` values of T, aligned for T.
  template <class T>
  std::span<T> take(std::size_t n) {
    used_ = (used_ + alignof(T) - 1) / alignof(T) * alignof(T);
    std::span<T> out(reinterpret_cast<T*>(data_ + used_), n);
    used_ += n * sizeof(T);
    return out;
  }

 private:
  static constexpr std::size_t kHuge = std::size_t{2} << 20;
  std::size_t size_;
  std::byte* data_ = nullptr;
  std::size_t used_ = 0;
};

// The run's samples as columns, read from the file once: the page's
// analyses (imbalance, the busy matrix, the totals to compare) run on them
// rather than each reading the file again.
struct RunColumns {
  static constexpr std::size_t kRowBytes = sizeof(std::uint64_t) + 4 * sizeof(std::uint32_t) + 3 * sizeof(std::int32_t);
  std::size_t rows;
  ColumnMemory memory;
  std::span<std::uint64_t> start;  // on the tile's time line, for the timeline
  std::span<std::uint32_t> tile, phase, epoch, cycles;
  std::span<std::int32_t> kind, operation, kernel;
  std::vector<std::string_view> operations, kernels;  // views into the mapped report

  RunColumns(const ProfileReportView& report, const std::string& path)
      : rows(sample_count(report)),
        memory(rows * kRowBytes + 64),
        start(memory.take<std::uint64_t>(rows)),
        tile(memory.take<std::uint32_t>(rows)),
        phase(memory.take<std::uint32_t>(rows)),
        epoch(memory.take<std::uint32_t>(rows)),
        cycles(memory.take<std::uint32_t>(rows)),
        kind(memory.take<std::int32_t>(rows)),
        operation(memory.take<std::int32_t>(rows)),
        kernel(memory.take<std::int32_t>(rows)) {
    const SampleColumnBuffers out{.physical_tile = tile, .phase = phase, .epoch = epoch, .cycles = cycles,
                                  .kind = kind, .operation = operation, .kernel = kernel, .timeline_start = start,
                                  .operations = &operations, .kernels = &kernels};
    if (auto filled = fill_sample_columns(report, out); !filled) fail(path, filled.error());
  }
  SampleColumns columns() const {
    return {tile, phase, epoch, cycles, kind, operation, kernel, operations, kernels};
  }
};

// The step kinds' colours, by name.
ordered_json kind_colours() {
  ordered_json out = ordered_json::object();
  for (std::size_t k = 0; k < kStepKindCount; ++k) out[std::string(kStepKindNames[k])] = hex_colour(kKindColours[k]);
  return out;
}

// The most the run's columns take.
constexpr std::size_t kColumnBytes = std::size_t{96} << 20;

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
    return Memory{memory_document(o.package, *map, MemoryKey::Tile, SIZE_MAX),
                  memory_document(o.package, *map, MemoryKey::Label, kPageLabels)["rows"],
                  memory_grid_svg(*map, o.package)};
  });
  // The base run's totals and its critical path (or why it has none).
  struct Base {
    CycleTotals totals;
    std::expected<CriticalPath, PackageError> path;
  };
  auto base_totals = std::async(std::launch::async, [&]() -> std::optional<Base> {
    std::unique_ptr<OpenReport> base = opened_base.get();
    if (!base) return std::nullopt;
    auto totals = cycle_totals(base->view, AnalysisKey::Kernel);
    if (!totals) fail(o.base, totals.error());
    auto path = critical_path(base->view, AnalysisKey::Kernel);
    if (!path && !out_of_lockstep(path.error())) fail(o.base, path.error());
    return Base{std::move(*totals), std::move(path)};
  });
  auto run = open_report(o.run);
  const ProfileReportView& view = run->view;
  // The analyses read the run once into columns while they are small (up to
  // kColumnBytes, about 2.8 million samples: 1472 tiles x 1900 steps), and
  // beyond that each makes a pass over the mapped report keeping per tile
  // and per group state only: the page of a run of any length then takes
  // memory of its tiles and supersteps, not of its samples. Both give the
  // same page.
  std::optional<RunColumns> columns;
  if (sample_count(view) * RunColumns::kRowBytes <= kColumnBytes) columns.emplace(view, o.run);
  const std::optional<SampleColumns> samples = columns ? std::optional(columns->columns()) : std::nullopt;
  auto analyse = [&](auto&& analysis) { return samples ? analysis(*samples) : analysis(view); };
  // A report without a clock has no times to draw: its page has no timeline.
  // The timeline and the busy matrix's picture are made on threads of their own.
  auto timeline = std::async(std::launch::async, [&]() -> std::optional<TimelinePicture> {
    if (view.clock_hz() == 0) return std::nullopt;
    if (!columns) return timeline_svg(view, o.run);
    const PlacedSamples placed{columns->start, columns->cycles, columns->kind};
    return timeline_svg(view, o.run, &placed);
  });
  auto heatmap = std::async(std::launch::async, [&] {
    auto matrix = analyse([](const auto& source) { return busy_matrix(source, AnalysisKey::Phase); });
    if (!matrix) fail(o.run, matrix.error());
    return heatmap_svg(*matrix, AnalysisKey::Phase, o.run);
  });
  // Past the columns, the busy matrix and the imbalance each keep a value
  // per tile and superstep: one after the other, not both at once.
  if (!columns) heatmap.wait();
  auto rows = analyse([](const auto& source) { return imbalance(source, AnalysisKey::Phase); });
  if (!rows) fail(o.run, rows.error());
  Supersteps steps{imbalance_document(AnalysisKey::Phase, o.run, *rows, rows->size()), heatmap.get()};
  // What to speed up first: a run out of lockstep has no answer, which the
  // page says rather than going without a page.
  ordered_json speedup;
  auto w = analyse([](const auto& source) { return whatif(source, AnalysisKey::Kernel); });
  if (w) {
    speedup = whatif_document(*w, o.run, w->rows.size());
  } else {
    speedup = {{"error", w.error().message()}};
  }
  std::optional<ordered_json> compared;
  std::optional<std::string> critical_missing;  // why the comparison has no critical path
  if (std::optional<Base> before = base_totals.get()) {
    auto now = analyse([](const auto& source) { return cycle_totals(source, AnalysisKey::Kernel); });
    if (!now) fail(o.run, now.error());
    auto c = compare(before->totals, *now);
    if (!c) fail("compare", c.error());
    c->base_path = o.base;
    c->new_path = o.run;
    // On the critical path as `compare` has it, from the whatif above.
    if (!before->path) {
      c->critical_path_missing = "the base run is " + before->path.error().message();
    } else if (!w) {
      c->critical_path_missing = "the new run is " + w.error().message();
    } else if (auto added = add_critical_paths(*c, *before->path, critical_path(*w)); !added) {
      fail("compare", added.error());
    }
    compared = compare_document(*c, c->rows.size());
    critical_missing = c->critical_path_missing;
  }
  ordered_json report = samples ? report_document(view, *samples, o.run, kReportTop)
                                : report_document(view, o.run, kReportTop);
  ordered_json data = {{"whatif", std::move(speedup)}, {"report", std::move(report)}};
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
      {"critical_path_missing", critical_missing ? ordered_json(*critical_missing) : ordered_json(nullptr)},
      {"memory_labels", tiles ? std::move(tiles->labels) : ordered_json::array()},
      {"columns", page_columns()},
      {"kind_colours", kind_colours()},
      {"empty_key", kEmptyKey},
      {"tile_memory_bytes", kTileMemorySize}};

  const std::string html = page_html({.run = o.run,
                                      .data = std::move(data),
                                      .page = page,
                                      .heatmap = std::move(steps.heatmap),
                                      .timeline = picture ? std::optional(std::move(picture->svg)) : std::nullopt,
                                      .memory = tiles ? std::optional(std::move(tiles->grid)) : std::nullopt});
  Output out(o.out);
  out.write(html);
  out.commit();
  if (o.out != "-") print_out(fmt::format("{}: the page of {} ({} bytes)\n", display(o.out), display(o.run), html.size()));
  return 0;
}

}  // namespace

Command add_html(CLI::App& command) {
  auto o = std::make_shared<Options>();
  command.add_option("RUN", o->run, "The run's profile report")->required();
  command.add_option("--package", o->package, "Its package: adds the memory of its tiles");
  command.add_option("--base", o->base, "An earlier run's report: adds what changed since");
  command.add_option("-o,--output", o->out, "The page (HTML), or - for standard output")->required();
  command.footer(
      "One self-contained page of a run, to open offline in a browser: what to speed\n"
      "up first, the run, its heaviest kernels, imbalance per superstep with the tile\n"
      "x superstep picture and the stragglers, the timeline; with --package, the\n"
      "memory of its tiles; with --base, what changed since that run. The data is the\n"
      "JSON of whatif, report, imbalance, memory and compare, embedded once in the\n"
      "element with the id vorn-data.");
  return {&command, [o] { return html(*o); }};
}

}  // namespace cli
