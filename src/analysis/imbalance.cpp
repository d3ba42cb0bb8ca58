// Load imbalance: per group of samples, how the tiles' busy cycles spread,
// which tile the others wait for, and what a perfect balance would save.

#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "analysis/samples.hpp"
#include "base/guard.hpp"
#include "base/parallel.hpp"
#include "codec/worker_lists.hpp"

namespace vorn_package {
namespace {

struct TileTime {
  std::uint64_t busy = 0;  // Compute and Exchange
  std::uint64_t sync = 0;  // Synchronization
};

// A group's tiles with their busy cycles, and its synchronization. Kept
// for every group at once (a run's supersteps, say: 1472 tiles x 6667 at
// 20000 steps), so as lean as the median allows: the tiles and their busy
// cycles side by side, each list reserved for the tiles still to come.
struct Group {
  std::vector<std::uint32_t> tiles;
  std::vector<std::uint64_t> busy;
  std::uint64_t sync = 0;
  bool in_tile_order = true;  // no tile before one already there
};

ImbalanceRow row_of(Group& g) {
  if (!g.in_tile_order) {
    // A tile of one number in two places of the report, or a frame's rows in
    // another order: one entry per tile, in tile order.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs(g.tiles.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {g.tiles[i], g.busy[i]};
    std::sort(pairs.begin(), pairs.end());
    g.tiles.clear();
    g.busy.clear();
    for (const auto& [tile, busy] : pairs) {
      if (!g.tiles.empty() && g.tiles.back() == tile) {
        g.busy.back() += busy;
      } else {
        g.tiles.push_back(tile);
        g.busy.push_back(busy);
      }
    }
  }
  ImbalanceRow row;
  row.tiles = static_cast<std::uint32_t>(g.busy.size());
  row.sync_cycles = g.sync;
  std::uint64_t total = 0;
  // In tile order, the first with the largest busy time is the straggler.
  for (std::size_t i = 0; i < g.busy.size(); ++i) {
    const std::uint64_t busy = g.busy[i];
    if (i == 0 || busy > row.busy_max) {
      row.busy_max = busy;
      row.straggler_tile = g.tiles[i];
    }
    row.busy_min = i == 0 ? busy : std::min(row.busy_min, busy);
    total += busy;
  }
  if (row.busy_max == 0) row.straggler_tile.reset();  // nobody was busy: nobody was waited for
  row.imbalance_cycles = row.tiles * row.busy_max - total;
  // The busy cycles are not needed in tile order any more: the median is
  // found among them in place.
  auto middle = g.busy.begin() + static_cast<std::ptrdiff_t>((g.busy.size() - 1) / 2);
  std::nth_element(g.busy.begin(), middle, g.busy.end());
  row.busy_median = *middle;
  g = Group{};
  return row;
}

// The tiles a source holds, where it tells without a pass (0: unknown).
std::size_t tiles_of(const ProfileReportView& report) { return report.tiles().size(); }
std::size_t tiles_of(const ProfileReport& report) { return report.tiles.size(); }
std::size_t tiles_of(const SampleColumns&) { return 0; }

template <class K, class Source>
std::vector<ImbalanceRow> rows_of(const Source& source, AnalysisKey by) {
  // Samples come tile by tile: each tile's groups are summed in a small map,
  // then joined to their groups.
  absl::flat_hash_map<K, Group> groups;
  absl::flat_hash_map<K, TileTime> tile_groups;
  bool started = false;
  std::uint32_t current = 0;
  // A tile's samples mostly come in runs of one key: the run's time is
  // looked up once.
  TileTime* run_time = nullptr;
  K last_key{};
  const std::size_t tiles = tiles_of(source);
  std::size_t tiles_seen = 0;
  auto close_tile = [&] {
    for (const auto& [key, time] : tile_groups) {
      Group& g = groups[key];
      if (g.tiles.empty() && tiles > tiles_seen) {
        g.tiles.reserve(tiles - tiles_seen);
        g.busy.reserve(tiles - tiles_seen);
      }
      if (!g.tiles.empty() && g.tiles.back() >= current) g.in_tile_order = false;
      g.tiles.push_back(current);
      g.busy.push_back(time.busy);
      g.sync += time.sync;
    }
    if (started) ++tiles_seen;
    tile_groups.clear();
    run_time = nullptr;
  };
  auto add = [&](TileTime& time, ProfileStepKind kind, std::uint32_t cycles) {
    switch (kind) {
      case ProfileStepKind::Compute:
      case ProfileStepKind::Exchange: time.busy += cycles; break;
      case ProfileStepKind::Synchronization: time.sync += cycles; break;
      case ProfileStepKind::Idle: break;  // in the group, but neither busy nor waiting
    }
  };
  auto start_tile = [&](std::uint32_t tile) {
    if (!started || tile != current) {
      close_tile();
      current = tile;
      started = true;
    }
  };
  if constexpr (std::is_same_v<Source, ProfileReportView>) {
    // A report's entries are summed by the library's threads, each into a
    // small map of its own, and joined in the report's order as one thread
    // joins them.
    const std::size_t n = source.tiles().size();
    const unsigned workers = detail::workers_for(n);
    auto entries = detail::report_tiles(source, workers);
    struct Entry {
      std::uint32_t tile = 0;
      absl::flat_hash_map<K, TileTime> groups;
    };
    std::vector<Entry> made(workers);
    run_in_order(
        "measuring the imbalance", n,
        [&](std::size_t index, unsigned worker) {
          Entry& e = made[worker];
          e.groups.clear();
          const TileProfileView tile = entries.at(worker, index);
          e.tile = tile.physical_tile();
          TileTime* time = nullptr;
          K last{};
          for (CycleSampleView sample : tile.samples()) {
            const ProfileStepView step = sample.step();
            const K key = detail::key_of<K>(by, step, e.tile);
            if (!time || !(key == last)) {
              time = &e.groups[key];
              last = key;
            }
            add(*time, step.kind(), sample.cycles());
          }
        },
        [&](std::size_t, unsigned worker) {
          Entry& e = made[worker];
          if (e.groups.empty()) return;  // an entry without samples, as one thread skips it
          start_tile(e.tile);
          // A tile's first entry (mostly its only one) hands its map over
          // whole: nothing is hashed twice on this, the ordered, part.
          if (tile_groups.empty()) {
            std::swap(tile_groups, e.groups);
            return;
          }
          for (const auto& [key, time] : e.groups) {
            TileTime& into = tile_groups[key];
            into.busy += time.busy;
            into.sync += time.sync;
          }
        });
  } else {
    detail::for_each_sample<K>(source, by, [&](std::uint32_t tile, K key, ProfileStepKind kind, std::uint32_t cycles) {
      start_tile(tile);
      if (!run_time || !(key == last_key)) {
        run_time = &tile_groups[key];
        last_key = key;
      }
      add(*run_time, kind, cycles);
    });
  }
  close_tile();

  std::vector<std::pair<K, ImbalanceRow>> keyed;
  keyed.reserve(groups.size());
  for (auto& [key, group] : groups) keyed.emplace_back(key, row_of(group));
  groups = {};
  // The largest imbalance first, then in key order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.second.imbalance_cycles != b.second.imbalance_cycles ? a.second.imbalance_cycles > b.second.imbalance_cycles
                                                                  : a.first < b.first;
  });
  std::vector<ImbalanceRow> rows;
  rows.reserve(keyed.size());
  for (auto& [key, row] : keyed) {
    row.key = detail::key_value(key);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::expected<std::vector<ImbalanceRow>, PackageError> imbalance(SampleSource samples, AnalysisKey by) {
  return detail::analyse<std::vector<ImbalanceRow>>(samples, [&](const auto& s) {
    return detail::by_key_type(by, [&](auto key) { return rows_of<decltype(key)>(s, by); });
  });
}

}  // namespace vorn_package
