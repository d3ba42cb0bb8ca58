// Stragglers counted over a run's groups, and the tile x group matrix of busy
// cycles that pictures of a run are drawn from.

#include <algorithm>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "analysis/samples.hpp"
#include "base/guard.hpp"

namespace vorn_package {
namespace {

template <class K, class Source>
BusyMatrix matrix_of(const Source& source, AnalysisKey by) {
  absl::flat_hash_map<std::uint32_t, std::uint32_t> tile_index;
  absl::flat_hash_map<K, std::uint32_t> key_index;
  std::vector<std::uint32_t> tiles;
  std::vector<K> keys;
  // Per tile (in first-seen order), its busy cycles per key index. Samples
  // come tile by tile and mostly in runs of one key, so the last of each is
  // kept at hand.
  std::vector<std::vector<std::uint64_t>> rows;
  std::uint32_t t = 0, k = 0;
  std::optional<std::uint32_t> last_tile;
  std::optional<K> last_key;
  detail::for_each_sample<K>(source, by, [&](std::uint32_t tile, K key, ProfileStepKind kind, std::uint32_t cycles) {
    if (last_tile != tile) {
      auto [at, added] = tile_index.try_emplace(tile, static_cast<std::uint32_t>(tiles.size()));
      if (added) {
        tiles.push_back(tile);
        rows.emplace_back().reserve(keys.size());  // the keys of the tiles before, as a rule
      }
      t = at->second;
      last_tile = tile;
    }
    if (!last_key || !(*last_key == key)) {
      auto [at, added] = key_index.try_emplace(key, static_cast<std::uint32_t>(keys.size()));
      if (added) keys.push_back(key);
      k = at->second;
      last_key = key;
    }
    std::vector<std::uint64_t>& row = rows[t];
    if (row.size() <= k) row.resize(k + 1, 0);
    if (kind == ProfileStepKind::Compute || kind == ProfileStepKind::Exchange) row[k] += cycles;
  });
  // Both axes sorted; the cells follow.
  std::vector<std::uint32_t> tile_order(tiles.size()), key_order(keys.size());
  for (std::uint32_t i = 0; i < tile_order.size(); ++i) tile_order[i] = i;
  for (std::uint32_t i = 0; i < key_order.size(); ++i) key_order[i] = i;
  std::sort(tile_order.begin(), tile_order.end(), [&](auto a, auto b) { return tiles[a] < tiles[b]; });
  std::sort(key_order.begin(), key_order.end(), [&](auto a, auto b) { return keys[a] < keys[b]; });
  std::vector<std::uint32_t> tile_rank(tiles.size()), key_rank(keys.size());
  for (std::uint32_t i = 0; i < tile_order.size(); ++i) tile_rank[tile_order[i]] = i;
  for (std::uint32_t i = 0; i < key_order.size(); ++i) key_rank[key_order[i]] = i;
  BusyMatrix m;
  for (std::uint32_t i : tile_order) m.tiles.push_back(tiles[i]);
  for (std::uint32_t i : key_order) m.keys.push_back(detail::key_value(keys[i]));
  m.busy.assign(tiles.size() * keys.size(), 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows[i].size(); ++j) m.busy[std::size_t{tile_rank[i]} * keys.size() + key_rank[j]] = rows[i][j];
  }
  // Rows are in tile order: the first with the most is the lowest tile.
  m.straggler_row.assign(keys.size(), std::nullopt);
  std::vector<std::uint64_t> most(keys.size(), 0);
  for (std::size_t i = 0; i < m.tiles.size(); ++i) {
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (const std::uint64_t b = m.busy[i * keys.size() + j]; b > most[j]) {
        most[j] = b;
        m.straggler_row[j] = static_cast<std::uint32_t>(i);
      }
    }
  }
  return m;
}

}  // namespace

std::vector<StragglerRow> stragglers(std::span<const ImbalanceRow> rows) {
  absl::flat_hash_map<std::uint32_t, StragglerRow> by_tile;
  for (const ImbalanceRow& r : rows) {
    if (!r.straggler_tile) continue;
    StragglerRow& s = by_tile[*r.straggler_tile];
    s.tile = *r.straggler_tile;
    ++s.groups;
    s.imbalance_cycles += r.imbalance_cycles;
  }
  std::vector<StragglerRow> out;
  out.reserve(by_tile.size());
  for (const auto& [tile, row] : by_tile) out.push_back(row);
  std::sort(out.begin(), out.end(), [](const StragglerRow& a, const StragglerRow& b) {
    if (a.groups != b.groups) return a.groups > b.groups;
    if (a.imbalance_cycles != b.imbalance_cycles) return a.imbalance_cycles > b.imbalance_cycles;
    return a.tile < b.tile;
  });
  return out;
}

std::expected<BusyMatrix, PackageError> busy_matrix(SampleSource samples, AnalysisKey by) {
  return detail::analyse<BusyMatrix>(samples, [&](const auto& s) {
    return detail::by_key_type(by, [&](auto key) { return matrix_of<decltype(key)>(s, by); });
  });
}

}  // namespace vorn_package
