// Change points of a series: binary segmentation placed by ranks (an
// outlier barely moves them) and accepted by the shift of medians against a
// robust estimate of the noise. The split is chosen by exact integer
// comparisons, so that a check written elsewhere finds the same one.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <vorn_package/history.hpp>

#include "base/errors.hpp"
#include "base/guard.hpp"

namespace vorn_package {
namespace {

// The rank statistic and the cross-multiplied comparisons below multiply several counts together,
// which goes far beyond 64 bits for long series.
__extension__ typedef __int128 i128;

// The median of a copy: the mean of the two middle values of an even count.
double median(std::span<const double> values) {
  std::vector<double> v(values.begin(), values.end());
  const std::size_t n = v.size();
  if (n == 0) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.end());
  const double upper = v[n / 2];
  if (n % 2 == 1) return upper;
  // After nth_element, every value before position n / 2 is at most upper, so the largest of them
  // is the lower middle value.
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2));
  return (lower + upper) / 2;
}

// Gives -1, 0 or 1, so equal values contribute nothing to U.
int sign(double x) { return (x > 0) - (x < 0); }

// Rejects a non-finite or negative threshold or minimum change, min_runs below 1, a series longer
// than kMaxSeriesLength, and the first non-finite value, naming its index.
std::expected<void, PackageError> checked(std::span<const double> values, const ChangePointOptions& o) {
  if (!std::isfinite(o.threshold) || o.threshold < 0) {
    return std::unexpected(PackageError::invalid(fmt::format("a threshold of {}; it is a finite number of at least 0", o.threshold)));
  }
  if (!std::isfinite(o.min_change_percent) || o.min_change_percent < 0) {
    return std::unexpected(PackageError::invalid(
        fmt::format("a minimum change of {}%; it is a finite number of at least 0", o.min_change_percent)));
  }
  if (o.min_runs < 1) return std::unexpected(PackageError::invalid("a minimum of 0 runs per side; it is at least 1"));
  if (values.size() > kMaxSeriesLength) {
    return std::unexpected(PackageError::invalid(
        fmt::format("a series of {} values; change points are looked for in at most {}", values.size(), kMaxSeriesLength)));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      return std::unexpected(PackageError::invalid(fmt::format("value {} of the series is {}, not a finite number", i, values[i])));
    }
  }
  return {};
}

// k is where the right side starts, so the left side is [a, k). u is the sum of sign(right - left)
// over all pairs across the split.
struct Split {
  std::size_t k = 0;
  i128 u = 0;
};

// The k of [a + m, b - m] with the largest Z(k)^2 (the smallest on ties);
// none when every U(k) is 0. U is updated as x[k] crosses from the right
// side to the left.
std::optional<Split> best_split(std::span<const double> x, std::size_t a, std::size_t b, std::size_t m) {
  // Needs b - a >= 2m, which the caller ensures; otherwise last would wrap below first. The first
  // U pairs [a, first) with [first, b).
  const std::size_t first = a + m, last = b - m;
  i128 u = 0;
  for (std::size_t i = a; i < first; ++i) {
    for (std::size_t j = first; j < b; ++j) u += sign(x[j] - x[i]);
  }
  std::optional<Split> best;
  i128 best_denominator = 1;
  // For example, x = {1, 1, 5, 5} with m = 1. k = 1 gives U = 2 with denominator 15. k = 2 gives U
  // = 4 with denominator 20, and 16 * 15 > 4 * 20, so it becomes the best. k = 3 gives U = 2 with
  // denominator 15 and loses, so the split is k = 2. The strict > keeps the smaller k on ties.
  for (std::size_t k = first;; ++k) {
    const i128 nl = static_cast<i128>(k - a), nr = static_cast<i128>(b - k);
    const i128 denominator = nl * nr * (nl + nr + 1);
    // Z^2 = 3 U^2 / denominator: compared by cross-multiplying.
    if (u != 0 && (!best || u * u * best_denominator > best->u * best->u * denominator)) {
      best = Split{k, u};
      best_denominator = denominator;
    }
    if (k == last) break;
    for (std::size_t i = a; i < k; ++i) u -= sign(x[k] - x[i]);
    for (std::size_t j = k + 1; j < b; ++j) u += sign(x[j] - x[k]);
  }
  return best;
}

}  // namespace

// Takes the median absolute difference between neighbours and scales it: 1.4826 turns a median
// absolute deviation into a normal standard deviation, and dividing by sqrt(2) undoes the doubled
// variance of a difference. A level shift changes only one difference. For example, {10, 12, 10,
// 12} gives steps {2, 2, 2} and about 2.097. A failed allocation gives NaN.
double noise_sigma(std::span<const double> values) noexcept {
  if (values.size() < 2) return 0;
  try {
    std::vector<double> steps;
    steps.reserve(values.size() - 1);
    for (std::size_t i = 1; i < values.size(); ++i) steps.push_back(std::abs(values[i] - values[i - 1]));
    return 1.4826 * median(steps) / std::sqrt(2.0);
  } catch (...) {
    return std::numeric_limits<double>::quiet_NaN();
  }
}

// Splits segments from a stack. Each accepted split pushes both halves, so the points are found in
// no particular order and are sorted by index at the end.
std::expected<std::vector<ChangePoint>, PackageError> change_points(std::span<const double> x,
                                                                   const ChangePointOptions& o,
                                                                   std::span<const std::string> labels) {
  return detail::guarded<detail::Result<std::vector<ChangePoint>>>(
      [&]() -> detail::Result<std::vector<ChangePoint>> {
        if (auto ok = checked(x, o); !ok) return std::unexpected(ok.error());
        if (!labels.empty() && labels.size() != x.size()) {
          return detail::invalid("{} labels for a series of {} values", labels.size(), x.size());
        }
        const double sigma = noise_sigma(x);
        const std::size_t m = o.min_runs;
        std::vector<ChangePoint> out;
        std::vector<std::pair<std::size_t, std::size_t>> segments{{0, x.size()}};
        while (!segments.empty()) {
          const auto [a, b] = segments.back();
          segments.pop_back();
          // Each side must hold at least min_runs values.
          if (b - a < 2 * m) continue;
          const std::optional<Split> split = best_split(x, a, b, m);
          if (!split) continue;
          const std::size_t k = split->k;
          const double before = median(x.subspan(a, k - a)), after = median(x.subspan(k, b - k));
          const double d = after - before;
          const double nl = static_cast<double>(k - a), nr = static_cast<double>(b - k);
          std::optional<double> score;  // none: infinite
          // A score of none means infinite: a nonzero shift over noise of exactly 0 always counts
          // as significant.
          if (d == 0) {
            score = 0;
          } else if (sigma > 0) {
            // For example, d = 3, sigma = 2 and nl = nr = 8: sqrt(1/8 + 1/8) = 0.5, so the score
            // is 3 / (2 * 0.5) = 3.
            score = std::abs(d) / (sigma * std::sqrt(1 / nl + 1 / nr));
          }
          const bool significant = !score || *score >= o.threshold;
          // When before is 0, the right side is 0, so any shift passes this test.
          const bool large = 100 * std::abs(d) >= o.min_change_percent * std::abs(before);
          if (!significant || !large) continue;
          // run is the label of the first value after the split, or k written as text when there
          // are no labels. delta_percent is none when before is 0.
          out.push_back(ChangePoint{.key = std::string(),
                                    .index = k,
                                    .run = labels.empty() ? std::to_string(k) : labels[k],
                                    .before = before,
                                    .after = after,
                                    .delta_percent = before != 0 ? std::optional(100 * d / before) : std::nullopt,
                                    .score = score});
          segments.emplace_back(a, k);
          segments.emplace_back(k, b);
        }
        std::sort(out.begin(), out.end(), [](const ChangePoint& p, const ChangePoint& q) { return p.index < q.index; });
        return out;
      });
}

// Judges only the last value, against the level of the earlier values since their last change
// point. A series of fewer than two values sets only value.
std::expected<NewestRun, PackageError> newest_run(std::span<const double> x, const ChangePointOptions& o) {
  return detail::guarded<detail::Result<NewestRun>>([&]() -> detail::Result<NewestRun> {
    if (auto ok = checked(x, o); !ok) return std::unexpected(ok.error());
    NewestRun out;
    if (x.size() < 2) {
      if (!x.empty()) out.value = x.back();
      return out;
    }
    const std::span<const double> earlier = x.first(x.size() - 1);
    auto changes = change_points(earlier, o);
    if (!changes) return std::unexpected(changes.error());
    const std::size_t start = changes->empty() ? 0 : changes->back().index;
    const std::span<const double> level = earlier.subspan(start);
    out.value = x.back();
    out.level = median(level);
    out.level_runs = level.size();
    out.sigma = noise_sigma(earlier);
    const double rise = out.value - out.level;
    // The margin grows by sqrt(1 + 1/n) because a new value is compared with the median of n
    // values. For example, with threshold 3, sigma 2 and 5 runs, the rise must exceed about 6.57.
    out.slower = rise > o.threshold * out.sigma * std::sqrt(1 + 1 / static_cast<double>(level.size())) &&
                 100 * rise > o.min_change_percent * out.level;
    return out;
  });
}

}  // namespace vorn_package
