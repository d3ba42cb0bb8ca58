// Load imbalance: per group of samples, how the tiles' busy cycles spread,
// which tile the others wait for, and what a perfect balance would save.

#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "analysis/samples.hpp"
#include "common/guard.hpp"

namespace vorn_package {
namespace {

struct TileTime {
  std::uint64_t busy = 0;  // Compute and Exchange
  std::uint64_t sync = 0;  // Synchronization
};

template <class K>
struct Entry {
  K key;
  std::uint32_t tile;
  TileTime time;
};

template <class K, class Source>
std::vector<ImbalanceRow> rows_of(const Source& source, AnalysisKey by) {
  absl::flat_hash_map<std::pair<K, std::uint32_t>, TileTime> times;
  detail::for_each_sample<K>(source, by, [&](std::uint32_t tile, K key, ProfileStepKind kind, std::uint32_t cycles) {
    TileTime& t = times[std::pair{key, tile}];
    switch (kind) {
      case ProfileStepKind::Compute:
      case ProfileStepKind::Exchange: t.busy += cycles; break;
      case ProfileStepKind::Synchronization: t.sync += cycles; break;
      case ProfileStepKind::Idle: break;  // in the group, but neither busy nor waiting
    }
  });
  std::vector<Entry<K>> entries;
  entries.reserve(times.size());
  for (const auto& [group_tile, time] : times) entries.push_back(Entry<K>{group_tile.first, group_tile.second, time});
  times = {};
  std::sort(entries.begin(), entries.end(),
            [](const Entry<K>& a, const Entry<K>& b) { return a.key != b.key ? a.key < b.key : a.tile < b.tile; });

  std::vector<ImbalanceRow> rows;
  std::vector<std::uint64_t> busy;
  for (auto group = entries.begin(); group != entries.end();) {
    auto end = std::find_if(group, entries.end(), [&](const Entry<K>& e) { return e.key != group->key; });
    ImbalanceRow row;
    if constexpr (std::is_same_v<K, std::string_view>) {
      row.key = std::string(group->key);
    } else {
      row.key = group->key;
    }
    row.tiles = static_cast<std::uint32_t>(end - group);
    busy.clear();
    // Tiles in number order: the first with the largest busy time is the
    // straggler.
    for (auto e = group; e != end; ++e) {
      busy.push_back(e->time.busy);
      row.sync_cycles += e->time.sync;
      if (e == group || e->time.busy > row.busy_max) {
        row.busy_max = e->time.busy;
        row.straggler_tile = e->tile;
      }
    }
    for (std::uint64_t b : busy) row.imbalance_cycles += row.busy_max - b;
    row.busy_min = *std::min_element(busy.begin(), busy.end());
    auto middle = busy.begin() + static_cast<std::ptrdiff_t>((busy.size() - 1) / 2);
    std::nth_element(busy.begin(), middle, busy.end());
    row.busy_median = *middle;
    rows.push_back(std::move(row));
    group = end;
  }
  // Rows are in key order; the largest imbalance first.
  std::stable_sort(rows.begin(), rows.end(), [](const ImbalanceRow& a, const ImbalanceRow& b) {
    return a.imbalance_cycles > b.imbalance_cycles;
  });
  return rows;
}

template <class Source>
std::expected<std::vector<ImbalanceRow>, PackageError> guarded_rows(const Source& source, AnalysisKey by) {
  return detail::guarded<detail::Result<std::vector<ImbalanceRow>>>(
      [&] { return detail::by_key_type(by, [&](auto key) { return rows_of<decltype(key)>(source, by); }); });
}

}  // namespace

std::expected<std::vector<ImbalanceRow>, PackageError> imbalance(const ProfileReportView& report, AnalysisKey by) {
  return guarded_rows(report, by);
}

std::expected<std::vector<ImbalanceRow>, PackageError> imbalance(const ProfileReport& report, AnalysisKey by) {
  return guarded_rows(report, by);
}

std::expected<std::vector<ImbalanceRow>, PackageError> imbalance(const SampleColumns& samples, AnalysisKey by) {
  if (auto checked = detail::check_columns(samples); !checked) return std::unexpected(checked.error());
  return guarded_rows(samples, by);
}

}  // namespace vorn_package
