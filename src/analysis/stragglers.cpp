// Stragglers counted over a run's groups, and the tile x group matrix of busy
// cycles that pictures of a run are drawn from.

#include <algorithm>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "analysis/samples.hpp"
#include "base/guard.hpp"
#include "base/parallel.hpp"
#include "codec/worker_lists.hpp"

namespace vorn_package {
namespace {

// Per tile (in first-seen order), its busy cycles per key index, over the
// samples given so far. Samples come tile by tile and mostly in runs of one
// key, so the last of each is kept at hand.
template <class K>
class BusyFold {
 public:
  void add(std::uint32_t tile, K key, ProfileStepKind kind, std::uint32_t cycles) {
    if (last_tile_ != tile) {
      t_ = tile_row(tile);
      last_tile_ = tile;
    }
    if (!last_key_ || !(*last_key_ == key)) {
      k_ = key_column(key);
      last_key_ = key;
    }
    std::vector<std::uint64_t>& row = rows_[t_];
    if (row.size() <= k_) row.resize(k_ + 1, 0);
    if (kind == ProfileStepKind::Compute || kind == ProfileStepKind::Exchange) row[k_] += cycles;
  }

  // Adds another fold's cells to this one's: sums, which any order of
  // joining gives alike (a tile both hold sums as one thread sums its two
  // entries).
  void join(BusyFold&& o) {
    std::vector<std::uint32_t> column(o.keys_.size());
    for (std::size_t j = 0; j < o.keys_.size(); ++j) column[j] = key_column(o.keys_[j]);
    for (std::size_t i = 0; i < o.tiles_.size(); ++i) {
      const std::vector<std::uint64_t>& theirs = o.rows_[i];
      std::vector<std::uint64_t>& row = rows_[tile_row(o.tiles_[i])];
      for (std::size_t j = 0; j < theirs.size(); ++j) {
        if (row.size() <= column[j]) row.resize(column[j] + 1, 0);
        row[column[j]] += theirs[j];
      }
    }
    last_tile_.reset();
    last_key_.reset();
  }

  BusyMatrix finish() const {
    // Both axes sorted; the cells follow.
    std::vector<std::uint32_t> tile_order(tiles_.size()), key_order(keys_.size());
    for (std::uint32_t i = 0; i < tile_order.size(); ++i) tile_order[i] = i;
    for (std::uint32_t i = 0; i < key_order.size(); ++i) key_order[i] = i;
    std::sort(tile_order.begin(), tile_order.end(), [&](auto a, auto b) { return tiles_[a] < tiles_[b]; });
    std::sort(key_order.begin(), key_order.end(), [&](auto a, auto b) { return keys_[a] < keys_[b]; });
    std::vector<std::uint32_t> tile_rank(tiles_.size()), key_rank(keys_.size());
    for (std::uint32_t i = 0; i < tile_order.size(); ++i) tile_rank[tile_order[i]] = i;
    for (std::uint32_t i = 0; i < key_order.size(); ++i) key_rank[key_order[i]] = i;
    BusyMatrix m;
    for (std::uint32_t i : tile_order) m.tiles.push_back(tiles_[i]);
    for (std::uint32_t i : key_order) m.keys.push_back(detail::key_value(keys_[i]));
    const std::size_t columns = keys_.size();
    m.busy.assign(tiles_.size() * columns, 0);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      for (std::size_t j = 0; j < rows_[i].size(); ++j) m.busy[std::size_t{tile_rank[i]} * columns + key_rank[j]] = rows_[i][j];
    }
    // Rows are in tile order: the first with the most is the lowest tile.
    m.straggler_row.assign(columns, std::nullopt);
    std::vector<std::uint64_t> most(columns, 0);
    for (std::size_t i = 0; i < m.tiles.size(); ++i) {
      for (std::size_t j = 0; j < columns; ++j) {
        if (const std::uint64_t b = m.busy[i * columns + j]; b > most[j]) {
          most[j] = b;
          m.straggler_row[j] = static_cast<std::uint32_t>(i);
        }
      }
    }
    return m;
  }

 private:
  std::uint32_t tile_row(std::uint32_t tile) {
    auto [at, added] = tile_index_.try_emplace(tile, static_cast<std::uint32_t>(tiles_.size()));
    if (added) {
      tiles_.push_back(tile);
      rows_.emplace_back().reserve(keys_.size());  // the keys of the tiles before, as a rule
    }
    return at->second;
  }

  std::uint32_t key_column(K key) {
    auto [at, added] = key_index_.try_emplace(key, static_cast<std::uint32_t>(keys_.size()));
    if (added) keys_.push_back(key);
    return at->second;
  }

  absl::flat_hash_map<std::uint32_t, std::uint32_t> tile_index_;
  absl::flat_hash_map<K, std::uint32_t> key_index_;
  std::vector<std::uint32_t> tiles_;
  std::vector<K> keys_;
  std::vector<std::vector<std::uint64_t>> rows_;
  std::uint32_t t_ = 0, k_ = 0;
  std::optional<std::uint32_t> last_tile_;
  std::optional<K> last_key_;
};

template <class K, class Source>
BusyMatrix matrix_of(const Source& source, AnalysisKey by) {
  if constexpr (std::is_same_v<Source, ProfileReportView>) {
    // A report's tiles are shared among the library's threads, each folding
    // runs of tiles into its own cells; the folds are then joined.
    const std::size_t n = source.tiles().size();
    const unsigned workers = detail::workers_for(n);
    if (workers > 1) {
      std::vector<BusyFold<K>> folds(workers);
      auto tiles = detail::report_tiles(source, workers);
      detail::run_chunks("summing the busy cycles", n, [&](std::size_t begin, std::size_t end, unsigned worker) {
        BusyFold<K>& fold = folds[worker];
        for (std::size_t i = begin; i < end; ++i) {
          const TileProfileView tile = tiles.at(worker, i);
          const std::uint32_t t = tile.physical_tile();
          for (CycleSampleView s : tile.samples()) {
            const ProfileStepView step = s.step();
            fold.add(t, detail::key_of<K>(by, step, t), step.kind(), s.cycles());
          }
        }
      });
      for (unsigned w = 1; w < workers; ++w) folds[0].join(std::move(folds[w]));
      return folds[0].finish();
    }
  }
  BusyFold<K> fold;
  detail::for_each_sample<K>(source, by, [&](std::uint32_t tile, K key, ProfileStepKind kind, std::uint32_t cycles) {
    fold.add(tile, key, kind, cycles);
  });
  return fold.finish();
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
