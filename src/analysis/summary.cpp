// The summary of a run: per tile entry its cycles, time and cycles by kind,
// the heaviest kernels and operations; from the library's totals, one pass
// over the samples.

#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "analysis/samples.hpp"
#include "base/guard.hpp"

namespace vorn_package {
namespace {

// The keys with the most cycles first, then by name; the first n.
std::vector<RunKeyRow> top_rows(std::vector<KeyCycles> keys, std::size_t n, std::uint64_t all_cycles) {
  // The sort is by cycles only, highest first. Because it is stable, keys with equal cycles keep
  // the order cycle_totals gave them, and cutting the list to n keeps the first of those.
  std::stable_sort(keys.begin(), keys.end(), [](const KeyCycles& a, const KeyCycles& b) { return a.cycles > b.cycles; });
  if (keys.size() > n) keys.resize(n);
  std::vector<RunKeyRow> rows;
  rows.reserve(keys.size());
  for (KeyCycles& k : keys) {
    // std::get throws std::bad_variant_access unless the key holds a string, so these rows are
    // only for text keys such as kernels and operations. For example, 300 cycles over 3 samples is
    // a mean of 100, and a share of 25 against 1200 cycles in all.
    rows.push_back(RunKeyRow{
        .name = std::move(std::get<std::string>(k.key)),
        .count = k.samples,
        .cycles = k.cycles,
        .mean_cycles = k.samples ? static_cast<double>(k.cycles) / static_cast<double>(k.samples) : 0.0,
        .share_percent = all_cycles ? 100.0 * static_cast<double>(k.cycles) / static_cast<double>(all_cycles) : 0.0});
  }
  return rows;
}

// An unknown clock rate, given as 0, gives no time rather than dividing by zero. For example, 2000
// cycles at 1e9 Hz is 2 microseconds.
std::optional<double> micros(std::uint64_t cycles, std::uint64_t clock_hz) {
  if (clock_hz == 0) return std::nullopt;
  return static_cast<double>(cycles) / static_cast<double>(clock_hz) * 1e6;
}

// The tiles' rows are the report's entries, in its order; where a tile has
// two entries (a report nobody checked) the totals by tile hold both, so
// such an entry's row is summed from its own samples by `entry_row(index)`.
template <class Report, class Source, class EntryRow>
detail::Result<RunSummary> summarize(const Report& report, const Source& source, std::size_t top, EntryRow entry_row) {
  // The order of these keys fixes the indices used below: [0] is by tile, [1] by kernel, [2] by
  // operation.
  static constexpr AnalysisKey kKeys[] = {AnalysisKey::Tile, AnalysisKey::Kernel, AnalysisKey::Operation};
  auto totals = cycle_totals(source, std::span(kKeys));
  if (!totals) return std::unexpected(totals.error());
  const std::vector<KeyCycles>& by_tile = (*totals)[0].keys;
  RunSummary run;
  // Holds the number of report entries that name each tile, and `count` holds all entries. The
  // first pass must finish before the second, because a row's branch depends on its tile's full
  // count.
  absl::flat_hash_map<std::uint32_t, std::size_t> entries;
  std::size_t count = 0;
  auto each_entry = [&](auto&& f) {
    if constexpr (std::is_same_v<Report, ProfileReport>) {
      for (const TileProfile& t : report.tiles) f(t.physical_tile, t.samples.size());
    } else {
      for (TileProfileView t : report.tiles()) f(t.physical_tile(), t.samples().size());
    }
  };
  each_entry([&](std::uint32_t tile, std::size_t) { ++entries[tile]; ++count; });
  if constexpr (std::is_same_v<Report, ProfileReport>) {
    run.clock_hz = report.clock_hz;
  } else {
    run.clock_hz = report.clock_hz();
  }
  run.tiles.reserve(count);
  std::size_t index = 0;
  each_entry([&](std::uint32_t tile, std::size_t samples) {
    RunTileRow row;
    // The per-tile totals would merge both entries of this tile, so the row is summed from the
    // entry's own samples instead.
    if (entries[tile] > 1) {
      row = entry_row(index);
    } else {
      row.physical_tile = tile;
      row.steps = samples;
      // This is a binary search, so by_tile must be ordered by key. A tile with no samples in the
      // totals keeps 0 cycles and zero kind cycles.
      auto at = std::lower_bound(by_tile.begin(), by_tile.end(), KeyValue(std::uint64_t{tile}),
                                 [](const KeyCycles& k, const KeyValue& key) { return k.key < key; });
      if (at != by_tile.end() && at->key == KeyValue(std::uint64_t{tile})) {
        row.cycles = at->cycles;
        row.kind_cycles = at->kind_cycles;
      }
    }
    row.time_us = micros(row.cycles, run.clock_hz);
    // The sum over all entries is the denominator of every kernel and operation share below.
    run.total_cycles += row.cycles;
    run.tiles.push_back(row);
    ++index;
  });
  run.top_kernels = top_rows(std::move((*totals)[1].keys), top, run.total_cycles);
  run.top_operations = top_rows(std::move((*totals)[2].keys), top, run.total_cycles);
  return run;
}

template <class Samples>
RunTileRow row_of(std::uint32_t tile, const Samples& samples) {
  // Sums each sample's cycles into the row and into the slot of its step kind. Steps is the sample
  // count.
  RunTileRow row{.physical_tile = tile, .steps = samples.size()};
  for (const auto& s : samples) {
    std::uint32_t cycles;
    ProfileStepKind kind;
    // Owned samples expose the step as a field, while views expose it as step() with kind().
    if constexpr (requires { s.step.kind; }) {
      cycles = s.cycles();
      kind = s.step.kind;
    } else {
      cycles = s.cycles();
      kind = s.step().kind();
    }
    row.cycles += cycles;
    row.kind_cycles[static_cast<std::size_t>(kind)] += cycles;
  }
  return row;
}

}  // namespace

// The view serves both as the report and as the sample source for the totals.
std::expected<RunSummary, PackageError> run_summary(const ProfileReportView& report, std::size_t top) {
  return detail::guarded<detail::Result<RunSummary>>([&] {
    return summarize(report, report, top, [&](std::size_t index) {
      const TileProfileView tile = report.tiles()[index];
      return row_of(tile.physical_tile(), tile.samples());
    });
  });
}

std::expected<RunSummary, PackageError> run_summary(const ProfileReport& report, std::size_t top) {
  return detail::guarded<detail::Result<RunSummary>>([&] {
    return summarize(report, report, top, [&](std::size_t index) {
      const TileProfile& tile = report.tiles[index];
      return row_of(tile.physical_tile, tile.samples);
    });
  });
}

// Here the columns are the sample source. They must hold exactly one row per sample of the report,
// in the report's order.
std::expected<RunSummary, PackageError> run_summary(const ProfileReportView& report, const SampleColumns& samples,
                                                    std::size_t top) {
  return detail::guarded<detail::Result<RunSummary>>([&]() -> detail::Result<RunSummary> {
    if (auto checked = detail::check_columns(samples); !checked) return std::unexpected(checked.error());
    // These are prefix sums. Entries with 3, 5 and 2 samples give first = 0, 3, 8 and rows = 10.
    std::vector<std::size_t> first;  // each entry's first row
    first.reserve(report.tiles().size());
    std::size_t rows = 0;
    for (TileProfileView tile : report.tiles()) {
      first.push_back(rows);
      rows += tile.samples().size();
    }
    if (rows != samples.cycles.size()) {
      return detail::invalid("sample columns of {} rows for a report of {} samples", samples.cycles.size(), rows);
    }
    return summarize(report, samples, top, [&](std::size_t index) {
      const TileProfileView tile = report.tiles()[index];
      RunTileRow row{.physical_tile = tile.physical_tile(), .steps = tile.samples().size()};
      // The entry's rows run from first[index] for as many rows as it has samples.
      for (std::size_t i = first[index], end = i + row.steps; i < end; ++i) {
        row.cycles += samples.cycles[i];
        row.kind_cycles[static_cast<std::size_t>(samples.kind[i])] += samples.cycles[i];
      }
      return row;
    });
  });
}

double kind_share_percent(const RunTileRow& row, ProfileStepKind kind) noexcept {
  const std::uint64_t part = row.kind_cycles[static_cast<std::size_t>(kind)];
  // A row with no cycles gives 0. For example, 250 of 1000 cycles is 25.
  return row.cycles ? 100.0 * static_cast<double>(part) / static_cast<double>(row.cycles) : 0.0;
}

}  // namespace vorn_package
