// Comparison of two runs: per key, the cycles in both and how they changed;
// and the run's length, its longest tile, in both.

#include <algorithm>
#include <cstdlib>

#include <absl/container/flat_hash_map.h>

#include "analysis/samples.hpp"
#include "base/guard.hpp"

namespace vorn_package {
namespace {

__extension__ typedef __int128 i128;

std::int64_t saturated(i128 v) {
  return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : static_cast<std::int64_t>(v);
}

std::optional<double> percent(std::uint64_t base, i128 delta) {
  if (base == 0) return std::nullopt;
  return 100.0 * static_cast<double>(delta) / static_cast<double>(base);
}

template <class K, class Source>
CycleTotals totals_of(const Source& source, AnalysisKey by) {
  absl::flat_hash_map<K, std::uint64_t> per_key;
  absl::flat_hash_map<std::uint32_t, std::uint64_t> per_tile;
  detail::for_each_sample<K>(source, by, [&](std::uint32_t tile, K key, ProfileStepKind, std::uint32_t cycles) {
    per_key[key] += cycles;
    per_tile[tile] += cycles;
  });
  CycleTotals totals{.by = by};
  for (const auto& [tile, cycles] : per_tile) totals.run_cycles = std::max(totals.run_cycles, cycles);
  std::vector<std::pair<K, std::uint64_t>> sorted(per_key.begin(), per_key.end());
  std::sort(sorted.begin(), sorted.end());
  totals.cycles.reserve(sorted.size());
  for (const auto& [key, cycles] : sorted) totals.cycles.emplace_back(detail::key_value(key), cycles);
  return totals;
}

template <class Source>
std::expected<CycleTotals, PackageError> guarded_totals(const Source& source, AnalysisKey by) {
  return detail::guarded<detail::Result<CycleTotals>>(
      [&] { return detail::by_key_type(by, [&](auto key) { return totals_of<decltype(key)>(source, by); }); });
}

}  // namespace

std::expected<CycleTotals, PackageError> cycle_totals(const ProfileReportView& report, AnalysisKey by) {
  return guarded_totals(report, by);
}

std::expected<CycleTotals, PackageError> cycle_totals(const ProfileReport& report, AnalysisKey by) {
  return guarded_totals(report, by);
}

std::expected<CycleTotals, PackageError> cycle_totals(const SampleColumns& samples, AnalysisKey by) {
  if (auto checked = detail::check_columns(samples); !checked) return std::unexpected(checked.error());
  return guarded_totals(samples, by);
}

std::expected<CycleTotals, PackageError> sum(std::span<const CycleTotals> totals) {
  return detail::guarded<detail::Result<CycleTotals>>([&]() -> detail::Result<CycleTotals> {
    CycleTotals out;
    if (totals.empty()) return out;
    out.by = totals.front().by;
    std::vector<std::pair<KeyValue, std::uint64_t>> all;
    for (const CycleTotals& t : totals) {
      if (t.by != out.by) return detail::invalid("totals grouped by {} and by {}", to_string(out.by), to_string(t.by));
      out.run_cycles += t.run_cycles;
      all.insert(all.end(), t.cycles.begin(), t.cycles.end());
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, cycles] : all) {
      if (!out.cycles.empty() && out.cycles.back().first == key) {
        out.cycles.back().second += cycles;
      } else {
        out.cycles.emplace_back(std::move(key), cycles);
      }
    }
    return out;
  });
}

std::expected<Comparison, PackageError> compare(const CycleTotals& base, const CycleTotals& now) {
  return detail::guarded<detail::Result<Comparison>>([&]() -> detail::Result<Comparison> {
    if (base.by != now.by) return detail::invalid("totals grouped by {} and by {}", to_string(base.by), to_string(now.by));
    Comparison c{.by = base.by, .base_run_cycles = base.run_cycles, .new_run_cycles = now.run_cycles};
    c.run_delta_percent = percent(base.run_cycles, i128{now.run_cycles} - i128{base.run_cycles});
    // Both sides are in key order: merged in one pass.
    auto add = [&](const KeyValue& key, std::uint64_t before, std::uint64_t after) {
      const i128 delta = i128{after} - i128{before};
      c.rows.push_back(ComparisonRow{key, before, after, saturated(delta), percent(before, delta)});
    };
    auto b = base.cycles.begin(), n = now.cycles.begin();
    while (b != base.cycles.end() || n != now.cycles.end()) {
      if (n == now.cycles.end() || (b != base.cycles.end() && b->first < n->first)) {
        add(b->first, b->second, 0);
        ++b;
      } else if (b == base.cycles.end() || n->first < b->first) {
        add(n->first, 0, n->second);
        ++n;
      } else {
        add(b->first, b->second, n->second);
        ++b;
        ++n;
      }
    }
    // The largest changes first; ties in key order, as the rows already are.
    std::stable_sort(c.rows.begin(), c.rows.end(), [](const ComparisonRow& x, const ComparisonRow& y) {
      const auto magnitude = [](std::int64_t d) { return d < 0 ? -static_cast<i128>(d) : static_cast<i128>(d); };
      return magnitude(x.delta_cycles) > magnitude(y.delta_cycles);
    });
    return c;
  });
}

std::expected<Comparison, PackageError> compare(const ProfileReportView& base, const ProfileReportView& now,
                                                AnalysisKey by) {
  auto b = cycle_totals(base, by);
  if (!b) return std::unexpected(b.error());
  auto n = cycle_totals(now, by);
  if (!n) return std::unexpected(n.error());
  return compare(*b, *n);
}

}  // namespace vorn_package
