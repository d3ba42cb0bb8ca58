#pragma once

// Runs over time: a key's cycles over many runs (nightly, per commit) as a
// series, and where each series changed for good rather than by noise.
//
// Change points are found by binary segmentation, placed by ranks and
// accepted by medians, exactly as below, so that anyone can check an
// answer:
// - the noise of a series is sigma = 1.4826 x median(|x[i+1] - x[i]|) / sqrt(2)
//   over the whole series (the median of an even count is the mean of the
//   two middle values; sigma is 0 for fewer than two values);
// - a segment [a, b) with b - a >= 2 min_runs is split at the k in
//   [a + min_runs, b - min_runs] with the largest Z(k)^2 = 3 U(k)^2 /
//   (nL nR (nL + nR + 1)), U(k) the sum over i in [a, k), j in [k, b) of
//   sign(x[j] - x[i]), nL = k - a, nR = b - k; ties go to the smallest k and
//   there is no split when every U(k) is 0 (compared exactly, in integers);
// - the split is accepted when, with d = median(x[k, b)) - median(x[a, k)),
//   score = |d| / (sigma sqrt(1/nL + 1/nR)) >= threshold (infinite when
//   sigma is 0 and d is not, 0 when d is 0) and 100 |d| >= min_change_percent
//   |median(x[a, k))|; the two sides of an accepted split are segmented in
//   turn.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <vorn_package/analysis.hpp>
#include <vorn_package/error.hpp>
#include <vorn_package/export.hpp>

namespace vorn_package {

struct ChangePointOptions {
  double threshold = 5;             // finite, at least 0
  double min_change_percent = 1.0;  // finite, at least 0
  std::size_t min_runs = 3;         // at least 1
  friend bool operator==(const ChangePointOptions&, const ChangePointOptions&) = default;
};

// The longest series change points are looked for in: the search is
// quadratic in its length, and its comparisons are exact in 128 bits.
inline constexpr std::size_t kMaxSeriesLength = 100'000;

struct ChangePoint {
  KeyValue key;            // the series' (history's); empty text for a bare series
  std::size_t index = 0;   // k: the first run after the change, from 0
  std::string run;         // that run's label
  double before = 0;       // median of the left side at acceptance
  double after = 0;        // median of the right side
  std::optional<double> delta_percent;  // 100 x (after - before) / before; none where before is 0
  std::optional<double> score;          // none when infinite
  friend bool operator==(const ChangePoint&, const ChangePoint&) = default;
};

// The noise estimate of a series, as above.
VORN_PACKAGE_EXPORT double noise_sigma(std::span<const double> values) noexcept;

// The change points of one series, by index; `labels` name the runs (none:
// each run's index as text). Invalid for a value that is not finite, a
// series longer than kMaxSeriesLength, labels of another count, or options
// out of range.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<std::vector<ChangePoint>, PackageError> change_points(
    std::span<const double> values, const ChangePointOptions& options = {}, std::span<const std::string> labels = {});

// The gate of a series for CI, which needs no later runs: whether its
// newest value x_n is above the level before it. S is the last segment of
// the series without x_n, sigma its noise without x_n; slower when x_n -
// median(S) > threshold x sigma x sqrt(1 + 1/|S|) and 100 (x_n - median(S))
// > min_change_percent x median(S). A series of fewer than two values is
// never slower.
struct NewestRun {
  bool slower = false;
  double value = 0;
  double level = 0;          // median(S)
  std::size_t level_runs = 0;  // |S|
  double sigma = 0;
  friend bool operator==(const NewestRun&, const NewestRun&) = default;
};
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<NewestRun, PackageError> newest_run(std::span<const double> values,
                                                                                  const ChangePointOptions& options = {});

// One run as a history reads it, from one pass over its samples: its
// length and each key's cycles summed over all tiles, or with `critical`
// each key's critical_cycles (whatif's keys; Invalid for a run out of
// lockstep, or for a key that is not kernel, operation or kind).
struct HistoryRun {
  std::string label;  // the caller's
  std::uint64_t run_cycles = 0;
  std::vector<std::pair<KeyValue, std::uint64_t>> keys;  // in key order
  friend bool operator==(const HistoryRun&, const HistoryRun&) = default;
};
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<HistoryRun, PackageError> history_run(SampleSource samples,
                                                                                    AnalysisKey by, bool critical);

struct HistorySeries {
  KeyValue key;  // "run" for the runs' lengths
  std::vector<std::uint64_t> values;  // one per run, 0 where the key is absent
  friend bool operator==(const HistorySeries&, const HistorySeries&) = default;
};

struct History {
  AnalysisKey by = AnalysisKey::Kernel;
  bool critical = false;
  std::vector<std::string> runs;  // labels, in the order given
  // `run` (each run's run_cycles) first, then one per key of any run, in
  // key order.
  std::vector<HistorySeries> series;
  // Every series' change points, by index, then key.
  std::vector<ChangePoint> changes;
  friend bool operator==(const History&, const History&) = default;
};

// The runs in their order. Invalid as change_points().
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<History, PackageError> history(std::span<const HistoryRun> runs,
                                                                             AnalysisKey by, bool critical,
                                                                             const ChangePointOptions& options = {});

// The key of the runs' own series.
inline constexpr const char* kRunSeries = "run";

}  // namespace vorn_package
