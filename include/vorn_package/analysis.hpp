#pragma once

// Analysis of runs: what got slower since the last run (compare), and which
// tiles hold the others back (imbalance). Each analysis is written once,
// here, and serves the tool (`vorn-package compare`, `imbalance`) and the
// Python module (vorn_package.analysis) alike, over a report view, the
// records, or the columns of a report's frame.
//
// A sample's cycles are end_cycle - start_cycle modulo 2^32: counters that
// wrapped count right.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <vorn_package/error.hpp>
#include <vorn_package/export.hpp>
#include <vorn_package/format.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/views.hpp>

namespace vorn_package {

// What the samples are grouped by. phase and epoch are not interpreted:
// they are only what a user groups by.
enum class AnalysisKey { Kernel, Operation, Kind, Tile, Phase, Epoch };
// Every key, in the order above (the order the tool and the module list them).
inline constexpr AnalysisKey kAnalysisKeys[] = {AnalysisKey::Kernel, AnalysisKey::Operation, AnalysisKey::Kind,
                                                AnalysisKey::Tile,   AnalysisKey::Phase,     AnalysisKey::Epoch};

// "kernel", "operation", "kind", "tile", "phase", "epoch".
VORN_PACKAGE_EXPORT const char* to_string(AnalysisKey key);
VORN_PACKAGE_EXPORT std::optional<AnalysisKey> analysis_key(std::string_view name);
// Kernel, operation and kind group by text; the others by number.
VORN_PACKAGE_EXPORT bool groups_by_text(AnalysisKey key);
// The keys a projection (whatif) groups by: those of text.
inline constexpr AnalysisKey kProjectionKeys[] = {AnalysisKey::Kernel, AnalysisKey::Operation, AnalysisKey::Kind};

// A group's key: its text (the kernel, the operation, the kind's name) or its
// number (the physical tile, the phase, the epoch).
using KeyValue = std::variant<std::string, std::uint64_t>;

// The samples of a report as columns, one row per sample (the columns of a
// report's frame): texts as category codes into their categories, the step
// kind by its number. All columns have the same length.
struct SampleColumns {
  std::span<const std::uint32_t> physical_tile;
  std::span<const std::uint32_t> phase;
  std::span<const std::uint32_t> epoch;
  std::span<const std::uint32_t> cycles;
  std::span<const std::int32_t> kind;
  std::span<const std::int32_t> operation;
  std::span<const std::int32_t> kernel;
  std::span<const std::string_view> operations;  // categories of `operation`
  std::span<const std::string_view> kernels;     // categories of `kernel`
};

// Where an analysis reads a run's samples: a report read in place, its
// records, or columns (a frame's). Each converts to a source, so every
// analysis has one signature; columns are checked once, where the analysis
// starts (Invalid when they differ in length or a code has no category).
// A source refers to what it was made from, which must outlive it.
class SampleSource {
 public:
  SampleSource(const ProfileReportView& report) noexcept : source_(&report) {}  // NOLINT: converts
  SampleSource(const ProfileReport& report) noexcept : source_(&report) {}      // NOLINT: converts
  SampleSource(const SampleColumns& samples) noexcept : source_(&samples) {}    // NOLINT: converts
  // f(what it reads): a ProfileReportView, a ProfileReport or SampleColumns.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto* s) -> decltype(auto) { return f(*s); }, source_);
  }

 private:
  std::variant<const ProfileReportView*, const ProfileReport*, const SampleColumns*> source_;
};

// A report's samples as columns, written into buffers the caller provides
// (numpy arrays, a page's block of memory): one value per sample, in the
// report's order. Each span given holds exactly sample_count() values; an
// empty span is left out. Texts become category codes into `operations` and
// `kernels`, which receive each distinct text once, in order of first
// appearance, as views into the report (valid as long as it is).
struct SampleColumnBuffers {
  std::span<std::uint32_t> physical_tile, local_index, phase, epoch, start_cycle, end_cycle, cycles,
      exchange_event_cycles;
  std::span<std::int32_t> kind, operation, kernel;  // kind by its value
  // Where the sample starts on its tile's time line (SampleTimeline): the
  // tile's first sample at 0, wrapped counters counting on; it ends at
  // start + cycles.
  std::span<std::uint64_t> timeline_start;
  std::vector<std::string_view>* operations = nullptr;  // given with `operation`
  std::vector<std::string_view>* kernels = nullptr;     // given with `kernel`
};
VORN_PACKAGE_EXPORT std::size_t sample_count(const ProfileReportView& report) noexcept;
VORN_PACKAGE_EXPORT std::size_t sample_count(const ProfileReport& report) noexcept;
// Invalid when a span given is not of the sample count, or a text column
// comes without its categories.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<void, PackageError> fill_sample_columns(
    const ProfileReportView& report, const SampleColumnBuffers& out);
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<void, PackageError> fill_sample_columns(
    const ProfileReport& report, const SampleColumnBuffers& out);

// ---------------------------------------------------------------------------
// Comparison of two runs.

// The samples of one key: the sum of their cycles, how many there are (so a
// mean is cycles / samples), and their cycles by step kind, indexed by the
// kind's value (they add up to `cycles`).
struct KeyCycles {
  KeyValue key;
  std::uint64_t cycles = 0;
  std::uint64_t samples = 0;
  std::array<std::uint64_t, kStepKindCount> kind_cycles{};
  friend bool operator==(const KeyCycles&, const KeyCycles&) = default;
};

// One side of a comparison, and the totals a summary of a run lists: the
// run's length and, per key, its samples' cycles. The totals of several runs
// add up (sum()), so a fleet of reports compares as one.
struct CycleTotals {
  AnalysisKey by = AnalysisKey::Kernel;
  // The longest tile: the largest sum of the cycles of one tile's samples.
  std::uint64_t run_cycles = 0;
  // One entry per key present in the run, in key order.
  std::vector<KeyCycles> keys;
  friend bool operator==(const CycleTotals&, const CycleTotals&) = default;
};

[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<CycleTotals, PackageError> cycle_totals(SampleSource samples,
                                                                                     AnalysisKey by);
// Invalid when the columns differ in length or a code has no category.
// The totals by several keys at once, in the order of `by`, from one pass
// over the samples: what a summary of a run needs (the kernels and the
// operations) costs one read of the report, not one per key.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<std::vector<CycleTotals>, PackageError> cycle_totals(
    SampleSource samples, std::span<const AnalysisKey> by);
// The totals of several runs grouped by one key: cycles and run lengths
// summed. Invalid when they are grouped by different keys.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<CycleTotals, PackageError> sum(std::span<const CycleTotals> totals);

struct ComparisonRow {
  KeyValue key;
  std::uint64_t base_cycles = 0;  // 0 where the key is not in the base run
  std::uint64_t new_cycles = 0;   // 0 where it is not in the new run
  std::int64_t delta_cycles = 0;  // new - base
  std::optional<double> delta_percent;  // 100 x delta / base; none where base is 0
  // The key's critical_cycles (see whatif()) in each run, 0 where it is
  // absent, and new - base: none unless both runs are in lockstep and
  // grouped by kernel, operation or kind (add_critical_paths()).
  std::optional<std::uint64_t> base_critical_cycles, new_critical_cycles;
  std::optional<std::int64_t> critical_delta_cycles;
  friend bool operator==(const ComparisonRow&, const ComparisonRow&) = default;
};

struct Comparison {
  AnalysisKey by = AnalysisKey::Kernel;
  // What was compared, as its caller names it (a report's path); compare()
  // leaves them for the caller to fill in.
  std::optional<std::string> base_path, new_path;
  std::uint64_t base_run_cycles = 0;
  std::uint64_t new_run_cycles = 0;
  std::optional<double> run_delta_percent;  // none where the base run is 0
  // One row per key present in either run, by the size of the change
  // (|delta_cycles| descending), then by key ascending.
  std::vector<ComparisonRow> rows;
  // On the critical path, when both runs have one: each run's model_cycles
  // and the change of barrier_cycles, so that new_model_cycles -
  // base_model_cycles is the rows' critical_delta_cycles summed plus
  // barrier_delta_cycles, exactly.
  std::optional<std::uint64_t> base_model_cycles, new_model_cycles;
  std::optional<std::int64_t> barrier_delta_cycles;
  // Why the critical-path fields are missing ("new run: not in lockstep:
  // ..."); none when they are there, or when nobody asked for them.
  std::optional<std::string> critical_path_missing;
  friend bool operator==(const Comparison&, const Comparison&) = default;
};

struct WhatIf;

// A run's critical path per key, what compare() reads of whatif(): the
// model's length, its barriers, and each key's critical_cycles (a key of
// the run's non-Synchronization samples, in key order).
struct CriticalPath {
  AnalysisKey by = AnalysisKey::Kernel;
  std::uint64_t model_cycles = 0;
  std::uint64_t barrier_cycles = 0;
  std::uint64_t run_cycles = 0;  // the longest tile
  std::vector<std::pair<std::string, std::uint64_t>> keys;
  friend bool operator==(const CriticalPath&, const CriticalPath&) = default;
};

// One pass that computes only what compare() and history() need; whatif()'s
// errors: Invalid "not in lockstep: ..." (out_of_lockstep()), or a key that
// is not kernel, operation or kind.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<CriticalPath, PackageError> critical_path(SampleSource samples,
                                                                                       AnalysisKey by);
VORN_PACKAGE_EXPORT CriticalPath critical_path(const WhatIf& whatif);
// Whether an analysis of the critical path refused a run because its tiles'
// barriers differ in number.
VORN_PACKAGE_EXPORT bool out_of_lockstep(const PackageError& error) noexcept;
// Fills the comparison's critical-path columns and facts from the two runs'
// paths. Invalid when they are not grouped by the comparison's key.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<void, PackageError> add_critical_paths(Comparison& comparison,
                                                                                    const CriticalPath& base,
                                                                                    const CriticalPath& now);
// The rows by |critical_delta_cycles| descending, then key (rows without
// one last, by key): what `compare --sort critical` shows.
VORN_PACKAGE_EXPORT void sort_by_critical_delta(Comparison& comparison);

// Invalid when the sides are grouped by different keys.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<Comparison, PackageError> compare(const CycleTotals& base,
                                                                               const CycleTotals& now);
// Over the reports, by kernel, operation or kind, the critical-path fields
// too; a run out of lockstep leaves them missing and says why.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<Comparison, PackageError> compare(const ProfileReportView& base,
                                                              const ProfileReportView& now, AnalysisKey by);

// ---------------------------------------------------------------------------
// The summary of a run (what `vorn-package report` prints): per tile its
// cycles and time, and how they divide among the step kinds; the heaviest
// kernels and operations.

// One of the report's tile entries, in the report's order (an entry without
// samples included, as a row of zeros).
struct RunTileRow {
  std::uint32_t physical_tile = 0;
  std::uint64_t steps = 0;   // samples
  std::uint64_t cycles = 0;  // the sum of their cycles
  std::optional<double> time_us;  // cycles at the clock; none for a run without a clock
  std::array<std::uint64_t, kStepKindCount> kind_cycles{};  // by the kind's value; they add up to cycles
  friend bool operator==(const RunTileRow&, const RunTileRow&) = default;
};

// A kernel or an operation: its samples, their cycles, and its share of the
// cycles of all tiles.
struct RunKeyRow {
  std::string name;
  std::uint64_t count = 0;
  std::uint64_t cycles = 0;
  double mean_cycles = 0;    // cycles / count
  double share_percent = 0;  // 100 x cycles / the cycles of all tiles; 0 when there are none
  friend bool operator==(const RunKeyRow&, const RunKeyRow&) = default;
};

struct RunSummary {
  std::uint64_t clock_hz = 0;
  std::uint64_t total_cycles = 0;  // of all tiles
  std::vector<RunTileRow> tiles;
  // The heaviest first (by cycles, then by name), at most `top` of each.
  std::vector<RunKeyRow> top_kernels, top_operations;
  friend bool operator==(const RunSummary&, const RunSummary&) = default;
};

// The tile entries are the report's own: a report nobody checked may list a
// tile twice, and each entry is then summed from its own samples. With
// columns, the run's samples already read as columns in the report's order
// (so that the file is read once); Invalid when they are not the report's.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<RunSummary, PackageError> run_summary(const ProfileReportView& report,
                                                                                     std::size_t top);
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<RunSummary, PackageError> run_summary(const ProfileReport& report,
                                                                                     std::size_t top);
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<RunSummary, PackageError> run_summary(
    const ProfileReportView& report, const SampleColumns& samples, std::size_t top);

// The share of a kind in a tile's cycles, in percent (0 for a tile without
// cycles).
VORN_PACKAGE_EXPORT double kind_share_percent(const RunTileRow& row, ProfileStepKind kind) noexcept;

// ---------------------------------------------------------------------------
// Load imbalance: on a machine whose tiles compute, synchronize and exchange
// in lockstep, every tile waits at each synchronization for the slowest.

// One group (key) of a run. Per tile of the group, `busy` is the sum of the
// cycles of its Compute and Exchange samples in the group, `sync` the same
// for its Synchronization samples; a tile without samples in the group is
// not in it.
struct ImbalanceRow {
  KeyValue key;
  std::uint32_t tiles = 0;
  std::uint64_t busy_min = 0;
  std::uint64_t busy_median = 0;  // for an even count of tiles, the lower middle value
  std::uint64_t busy_max = 0;
  // The tile with busy_max, the lowest number on ties; none when no tile of
  // the group was busy (busy_max 0): nobody was waited for.
  std::optional<std::uint32_t> straggler_tile;
  // What a perfect balance would save: the sum over the group's tiles of
  // busy_max - busy.
  std::uint64_t imbalance_cycles = 0;
  std::uint64_t sync_cycles = 0;  // the sum of sync
  friend bool operator==(const ImbalanceRow&, const ImbalanceRow&) = default;
};

// One row per group, by imbalance_cycles descending, then by key ascending.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<std::vector<ImbalanceRow>, PackageError> imbalance(SampleSource samples,
                                                                                                AnalysisKey by);

// ---------------------------------------------------------------------------
// What to speed up first. On a lockstep device a kernel's cycles count only
// where they keep the other tiles waiting: the run is, barrier to barrier,
// the slowest tile's work plus the barrier. Each tile's Synchronization
// samples are its barriers; interval k of a tile holds its other samples
// (every kind but Synchronization) between its k-th and (k+1)-th barrier.
// work(t, k) is their cycles; barrier(k) the smallest cycles of the
// (k+1)-th Synchronization sample over the tiles; critical_tile(k) the tile
// with the most work, the lowest on ties. model_cycles is the sum over the
// intervals of max work plus their barrier; a projection makes the samples
// of named keys faster and sums again, barriers unchanged.

// A key made faster: its samples' cycles times (1 - percent / 100);
// percent in (0, 100], taken exactly as the decimal its shortest form
// writes (16.6666667 is 166666667 / 10^7, not the double nearest it), to at
// most 15 decimals; each key at most once.
struct Faster {
  std::string key;
  double percent = 0;
  friend bool operator==(const Faster&, const Faster&) = default;
};

// A key of the run's non-Synchronization samples.
struct WhatIfRow {
  std::string key;
  std::uint64_t cycles = 0;           // on all tiles
  std::uint64_t critical_cycles = 0;  // in each interval on its critical tile, summed
  double saving_if_free_cycles = 0;   // what the model saves were the key free
  double saving_if_free_percent = 0;  // 100 x that / run_cycles
  // What 20 % faster would save: a headline for people, not a column.
  double saving_if_fifth_faster_cycles = 0;
  friend bool operator==(const WhatIfRow&, const WhatIfRow&) = default;
};

struct WhatIfSummary {
  std::uint64_t run_cycles = 0;    // the longest tile, as compare takes it
  std::uint64_t model_cycles = 0;  // equal to run_cycles on a run in true lockstep
  std::uint64_t intervals = 0;     // barriers + 1
  std::uint64_t barrier_cycles = 0;
  double balance_saving_cycles = 0;  // sum over intervals of max work - mean work
  // With faster keys: the projection.
  std::optional<double> projected_cycles, saving_cycles, saving_percent;
  std::vector<Faster> faster;
  friend bool operator==(const WhatIfSummary&, const WhatIfSummary&) = default;
};

struct WhatIf {
  AnalysisKey by = AnalysisKey::Kernel;
  WhatIfSummary summary;
  // By saving_if_free_cycles descending, then by key.
  std::vector<WhatIfRow> rows;
  friend bool operator==(const WhatIf&, const WhatIf&) = default;
};

// `by` is kernel, operation or kind. Invalid "not in lockstep: tile A has N
// synchronizations, tile B has M" when the tiles' barriers differ in
// number (A the first tile with samples, B the first after it that
// differs); Invalid for a key of `faster` that no sample has or that is
// named twice, a percent outside (0, 100] or of more than 15 decimals, or
// another key.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<WhatIf, PackageError> whatif(SampleSource samples,
                                                                            AnalysisKey by,
                                                                            std::span<const Faster> faster = {});
// Columns in the report's order: each tile's samples together.
// Whether whatif() refused what it was asked (a key of `faster` no sample
// has, a percent out of range, a key it does not group by) rather than the
// report: the caller's mistake, not the run's.
VORN_PACKAGE_EXPORT bool refused_question(const PackageError& error) noexcept;

// ---------------------------------------------------------------------------
// Stragglers: the tiles the others wait for, again and again.

// A tile that is the straggler of at least one group: how many, and the sum
// of those groups' imbalance_cycles (groups without a straggler count for
// no tile).
struct StragglerRow {
  std::uint32_t tile = 0;
  std::uint64_t groups = 0;
  std::uint64_t imbalance_cycles = 0;
  friend bool operator==(const StragglerRow&, const StragglerRow&) = default;
};

// From imbalance()'s rows: by groups descending, then imbalance_cycles
// descending, then tile.
VORN_PACKAGE_EXPORT std::vector<StragglerRow> stragglers(std::span<const ImbalanceRow> rows);

// Every tile's busy cycles (Compute and Exchange) in every group: tiles
// ascending, keys ascending, busy[i * keys.size() + j] for tile i in group j
// (0 where the tile has no samples in the group).
struct BusyMatrix {
  std::vector<std::uint32_t> tiles;
  std::vector<KeyValue> keys;
  std::vector<std::uint64_t> busy;
  // Per group (in keys' order), the row of its straggler: the busiest tile,
  // the lowest on ties, as imbalance() names it; none where nobody was busy.
  std::vector<std::optional<std::uint32_t>> straggler_row;
  friend bool operator==(const BusyMatrix&, const BusyMatrix&) = default;
};
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<BusyMatrix, PackageError> busy_matrix(SampleSource samples,
                                                                                   AnalysisKey by);

}  // namespace vorn_package
