// A history of runs: each run read once into its length and its keys'
// cycles (what a series needs of it, and all that is kept of it), then the
// series over the runs and their change points.

#include <algorithm>

#include <vorn_package/history.hpp>

#include "base/errors.hpp"
#include "base/guard.hpp"

namespace vorn_package {

// Keeps only the run length and each key's cycles. With `critical` set, these come from the
// critical path, whose text keys become KeyValues. Otherwise they come from the cycle totals, and
// sample counts and per-kind cycles are dropped.
std::expected<HistoryRun, PackageError> history_run(SampleSource samples, AnalysisKey by, bool critical) {
  HistoryRun run;
  if (critical) {
    auto path = critical_path(samples, by);
    if (!path) return std::unexpected(path.error());
    run.run_cycles = path->run_cycles;
    for (auto& [key, cycles] : path->keys) run.keys.emplace_back(KeyValue(std::move(key)), cycles);
    return run;
  }
  auto totals = cycle_totals(samples, by);
  if (!totals) return std::unexpected(totals.error());
  run.run_cycles = totals->run_cycles;
  run.keys.reserve(totals->keys.size());
  for (KeyCycles& k : totals->keys) run.keys.emplace_back(std::move(k.key), k.cycles);
  return run;
}

// Builds one series for the run lengths, under kRunSeries, followed by one series per key met in
// any run, in key order. Each series has one value per run, with 0 where a run lacks the key.
// Change points are found in every series. An error from any series fails the whole history.
std::expected<History, PackageError> history(std::span<const HistoryRun> runs, AnalysisKey by, bool critical,
                                             const ChangePointOptions& options) {
  return detail::guarded<detail::Result<History>>([&]() -> detail::Result<History> {
    History h{.by = by, .critical = critical};
    std::vector<KeyValue> keys;
    for (const HistoryRun& run : runs) {
      h.runs.push_back(run.label);
      for (const auto& entry : run.keys) keys.push_back(entry.first);
    }
    std::sort(keys.begin(), keys.end());
    // Duplicates are removed so that each key gets exactly one series.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    h.series.reserve(keys.size() + 1);
    h.series.push_back({KeyValue(std::string(kRunSeries)), {}});
    for (const HistoryRun& run : runs) h.series.front().values.push_back(run.run_cycles);
    for (KeyValue& key : keys) h.series.push_back({std::move(key), std::vector<std::uint64_t>(runs.size(), 0)});
    for (std::size_t r = 0; r < runs.size(); ++r) {
      for (const auto& [key, cycles] : runs[r].keys) {
        // Series 1.. are in key order: found by bisection.
        auto at = std::lower_bound(h.series.begin() + 1, h.series.end(), key,
                                   [](const HistorySeries& s, const KeyValue& k) { return s.key < k; });
        at->values[r] += cycles;
      }
    }
    // One buffer is reused for every series, since each series has exactly runs.size() values.
    std::vector<double> values(runs.size());
    for (const HistorySeries& s : h.series) {
      std::transform(s.values.begin(), s.values.end(), values.begin(),
                     [](std::uint64_t v) { return static_cast<double>(v); });
      auto found = change_points(values, options, h.runs);
      if (!found) return std::unexpected(found.error());
      for (ChangePoint& p : *found) {
        p.key = s.key;
        h.changes.push_back(std::move(p));
      }
    }
    // Changes are grouped by run index, and within one run ordered by key.
    std::stable_sort(h.changes.begin(), h.changes.end(), [](const ChangePoint& p, const ChangePoint& q) {
      return p.index != q.index ? p.index < q.index : p.key < q.key;
    });
    return h;
  });
}

}  // namespace vorn_package
