// Where each tile's memory goes (memory.hpp): per tile, the intervals that
// claim its window, ranked by precedence, swept once in address order.

#include <vorn_package/memory.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

#include <absl/container/flat_hash_map.h>

#include <vorn_package/format.hpp>

#include "base/guard.hpp"
#include "operations/record_access.hpp"
#include "operations/validation.hpp"

namespace vorn_package {
namespace {

constexpr std::uint64_t kWindowBytes = kTileMemorySize;

// Labels by kind and name. Names are looked up as the package holds them
// (views into its bytes, or the records' strings, alive while the map is
// built) and copied once per label.
class Labels {
 public:
  Labels() {
    add(kFreeLabel, MemoryKind::Free);
    add(kUnattributedLabel, MemoryKind::Segment);
  }
  std::uint32_t add(std::string_view name, MemoryKind kind) {
    auto& index = index_[static_cast<std::size_t>(kind)];
    auto [it, added] = index.try_emplace(name, static_cast<std::uint32_t>(labels_.size()));
    if (added) labels_.push_back(MemoryLabel{std::string(name), kind});
    return it->second;
  }
  // The number the next new label gets.
  std::uint32_t next() const { return static_cast<std::uint32_t>(labels_.size()); }
  // A label whose name is known to be new in its kind: a binding of a
  // validated package (their names are unique), added without a lookup.
  void add_new(std::string_view name, MemoryKind kind) { labels_.push_back(MemoryLabel{std::string(name), kind}); }
  std::vector<MemoryLabel> take() { return std::move(labels_); }

 private:
  std::array<absl::flat_hash_map<std::string_view, std::uint32_t>, kMemoryKindCount> index_;
  std::vector<MemoryLabel> labels_;
};

constexpr std::uint32_t kFree = 0;
constexpr std::uint32_t kUnattributed = 1;

// [address, address + size) clipped to the window; false when nothing is left.
bool clip(std::uint64_t address, std::uint64_t size, std::uint32_t& start, std::uint32_t& end) {
  const std::uint64_t a = std::max<std::uint64_t>(address, kTileMemoryBase);
  const std::uint64_t b = std::min<std::uint64_t>(address + size, kTileMemoryEnd);
  if (a >= b) return false;
  start = static_cast<std::uint32_t>(a);
  end = static_cast<std::uint32_t>(b);
  return true;
}

// One tile's window, painted by the claims on it in their order of
// precedence: each claim labels the bytes no earlier claim has. What is
// painted is kept as disjoint stretches (neighbours merged), so a claim
// costs a lookup and whatever gaps it fills, and a hundred slices over the
// same bytes cost a hundred lookups, not a sort of them all.
class TilePainter {
 public:
  // Whether the claim won any bytes.
  bool paint(std::uint32_t start, std::uint32_t end, std::uint32_t label) {
    auto it = painted_.upper_bound(start);
    if (it != painted_.begin()) {
      const auto before = std::prev(it);
      if (before->second >= end) return false;  // all painted already: one lookup, nothing changes
      if (before->second >= start) it = before;
    }
    const std::size_t pieces = pieces_.size();
    std::uint32_t low = start, high = end, at = start;
    while (it != painted_.end() && it->first <= end) {
      if (it->first > at) pieces_.push_back(MemoryRun{at, it->first, label});
      at = std::max(at, it->second);
      low = std::min(low, it->first);
      high = std::max(high, it->second);
      it = painted_.erase(it);
    }
    if (at < end) pieces_.push_back(MemoryRun{at, end, label});
    painted_.emplace_hint(it, low, high);
    return pieces_.size() != pieces;
  }

  // The tile's runs in address order, free runs included, and its totals.
  void finish(TileMemory& tile) {
    std::sort(pieces_.begin(), pieces_.end(), [](const MemoryRun& a, const MemoryRun& b) { return a.start < b.start; });
    auto add = [&](std::uint32_t start, std::uint32_t end, std::uint32_t label) {
      if (!tile.runs.empty() && tile.runs.back().label == label && tile.runs.back().end == start) {
        tile.runs.back().end = end;
      } else {
        tile.runs.push_back(MemoryRun{start, end, label});
      }
      if (label == kFree) {
        tile.free += end - start;
        tile.largest_free = std::max<std::uint64_t>(tile.largest_free, end - start);
      }
    };
    std::uint32_t at = kTileMemoryBase;
    for (const MemoryRun& piece : pieces_) {
      if (piece.start > at) add(at, piece.start, kFree);
      add(piece.start, piece.end, piece.label);
      at = piece.end;
    }
    if (at < kTileMemoryEnd) add(at, kTileMemoryEnd, kFree);
    tile.used = kWindowBytes - tile.free;
    painted_.clear();
    std::vector<MemoryRun>().swap(pieces_);
  }

 private:
  std::map<std::uint32_t, std::uint32_t> painted_;  // start -> end
  std::vector<MemoryRun> pieces_;                    // what each claim won, in no order
};

// A tile's position in the package by its number: a table when the numbers
// are dense (as on a device, where they run from 0), else a hash map.
class TileIndex {
 public:
  template <class Tiles>
  explicit TileIndex(const Tiles& tiles) {
    std::uint32_t highest = 0;
    for (auto tile : tiles) highest = std::max(highest, tile.physical_tile());
    if (highest < 4 * static_cast<std::uint64_t>(tiles.size()) + 4096) {
      dense_.assign(std::size_t{highest} + 1, kNone);
      std::uint32_t i = 0;
      for (auto tile : tiles) dense_[tile.physical_tile()] = i++;
    } else {
      sparse_.reserve(tiles.size());
      std::uint32_t i = 0;
      for (auto tile : tiles) sparse_.emplace(tile.physical_tile(), i++);
    }
  }
  // The position, or kNone for a tile the package does not have.
  std::uint32_t find(std::uint32_t physical_tile) const {
    if (sparse_.empty()) return physical_tile < dense_.size() ? dense_[physical_tile] : kNone;
    auto found = sparse_.find(physical_tile);
    return found == sparse_.end() ? kNone : found->second;
  }
  static constexpr std::uint32_t kNone = UINT32_MAX;

 private:
  std::vector<std::uint32_t> dense_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> sparse_;
};

// Validates the package and maps it in one go: validation checks every
// binding slice and hands each on (check_application's observer), so the
// slices, by far the most of a large package's metadata, are read once.
template <class App>
std::expected<MemoryMap, PackageError> build(const App& app) {
  MemoryMap map;
  Labels labels;
  auto tiles = app.tiles();
  const TileIndex index(tiles);
  // The claims come in their order of precedence: the slices as validation
  // meets them (inputs, outputs, weights, each in list order), then the
  // regions, then the segments; each paints its tile as it comes.
  std::vector<TilePainter> painters(tiles.size());
  constexpr std::array<MemoryKind, 3> kinds = {MemoryKind::Input, MemoryKind::Output, MemoryKind::Weight};
  std::size_t binding = SIZE_MAX;
  std::uint32_t label = UINT32_MAX;  // the binding's, once one of its slices won bytes
  auto on_slice = [&](std::size_t list, std::size_t position, std::string_view name, std::uint32_t physical_tile,
                      std::uint32_t address, std::uint32_t end) {
    if (position != binding) {
      binding = position;
      label = UINT32_MAX;
    }
    const std::uint32_t tile = index.find(physical_tile);
    std::uint32_t start, stop;
    if (tile == TileIndex::kNone || !clip(address, end - address, start, stop)) return;
    // A binding gets its label when one of its slices first wins bytes
    // (until then the label's number is the next one): slices that lie
    // under earlier ones, as often in a large package, cost no label.
    // Binding names are unique in a valid package: no lookup.
    const std::uint32_t id = label == UINT32_MAX ? labels.next() : label;
    if (painters[tile].paint(start, stop, id) && label == UINT32_MAX) {
      labels.add_new(name, kinds[list]);
      label = id;
    }
  };
  if (auto valid = detail::check_application(app, on_slice); !valid) return std::unexpected(valid.error());
  // Regions: the smallest first, then list order; a whole-device region
  // claims every tile.
  struct Ranked {
    std::uint64_t size;
    std::size_t order;
  };
  auto regions = app.debug_regions();
  std::vector<Ranked> order;
  order.reserve(regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) order.push_back(Ranked{regions[i].size(), i});
  std::sort(order.begin(), order.end(),
            [](const Ranked& a, const Ranked& b) { return a.size != b.size ? a.size < b.size : a.order < b.order; });
  for (const Ranked& o : order) {
    auto region = regions[o.order];
    std::uint32_t start, end;
    const bool inside = clip(region.address(), region.size(), start, end);
    if (const std::uint64_t outside = region.size() - (inside ? end - start : 0); outside > 0) {
      map.region_bytes_outside_window += outside;
      ++map.regions_outside_window;
    }
    if (!inside) continue;
    if (region.physical_tile() == kWholeDeviceTile) {
      const std::uint32_t l = labels.add(region.name(), MemoryKind::Region);
      for (TilePainter& painter : painters) painter.paint(start, end, l);
    } else if (const std::uint32_t tile = index.find(region.physical_tile()); tile != TileIndex::kNone) {
      painters[tile].paint(start, end, labels.add(region.name(), MemoryKind::Region));
    }
  }
  map.tiles.reserve(tiles.size());
  std::uint32_t t = 0;
  for (auto tile : tiles) {
    TilePainter& painter = painters[t++];
    for (auto segment : tile.segments()) {
      std::uint32_t start, end;
      if (clip(segment.address(), segment.memory_size(), start, end)) painter.paint(start, end, kUnattributed);
    }
    painter.finish(map.tiles.emplace_back(TileMemory{.physical_tile = tile.physical_tile()}));
  }
  map.labels = labels.take();
  return map;
}

// Per label, its bytes on each tile it is on: visited tile by tile.
template <class Visit>
void label_bytes_per_tile(const MemoryMap& map, Visit visit) {
  std::vector<std::uint64_t> bytes(map.labels.size(), 0);
  std::vector<std::uint32_t> touched;
  for (const TileMemory& tile : map.tiles) {
    for (const MemoryRun& r : tile.runs) {
      if (bytes[r.label] == 0) touched.push_back(r.label);
      bytes[r.label] += r.end - r.start;
    }
    for (std::uint32_t label : touched) {
      visit(tile, label, bytes[label]);
      bytes[label] = 0;
    }
    touched.clear();
  }
}

template <class Row>
void sort_by_bytes(std::vector<Row>& rows, auto key) {
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : key(a) < key(b);
  });
}

}  // namespace

const char* to_string(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::Input: return "input";
    case MemoryKind::Output: return "output";
    case MemoryKind::Weight: return "weight";
    case MemoryKind::Region: return "region";
    case MemoryKind::Segment: return "segment";
    case MemoryKind::Free: return "free";
  }
  return "free";
}

const char* to_string(MemoryKey key) {
  switch (key) {
    case MemoryKey::Label: return "label";
    case MemoryKey::Kind: return "kind";
    case MemoryKey::Tile: return "tile";
  }
  return "label";
}

std::optional<MemoryKey> memory_key(std::string_view name) {
  for (MemoryKey k : kMemoryKeys) {
    if (name == to_string(k)) return k;
  }
  return std::nullopt;
}

std::expected<MemoryMap, PackageError> memory_map(const PackageView& package) {
  return detail::guarded<std::expected<MemoryMap, PackageError>>([&] { return build(package); });
}

std::expected<MemoryMap, PackageError> memory_map(const Application& package) {
  return detail::guarded<std::expected<MemoryMap, PackageError>>([&] { return build(detail::rec::App(package)); });
}

MemorySummary summarize(const MemoryMap& map) {
  MemorySummary s;
  s.tiles = map.tiles.size();
  s.region_bytes_outside_window = map.region_bytes_outside_window;
  if (map.tiles.empty()) return s;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> used;
  used.reserve(map.tiles.size());
  for (const TileMemory& t : map.tiles) {
    used.emplace_back(t.used, t.physical_tile);
    s.used_total += t.used;
    if (t.used * 10 > kWindowBytes * 9) ++s.tiles_over_90_percent;
  }
  std::sort(used.begin(), used.end());
  const std::size_t n = used.size();
  const auto at = [&](std::size_t i, std::uint64_t& bytes, std::uint32_t& tile) {
    bytes = used[i].first;
    tile = used[i].second;
  };
  at(0, s.used_min, s.min_tile);
  at((n - 1) / 2, s.used_median, s.median_tile);
  // ceil(0.99 n) - 1, in integers: (99 n + 99) / 100 - 1.
  at((99 * n + 99) / 100 - 1, s.used_p99, s.p99_tile);
  at(n - 1, s.used_max, s.max_tile);
  return s;
}

MemoryChange memory_change(const MemoryMap& old_map, const MemoryMap& new_map, MemoryKey by) {
  const MemorySummary before = summarize(old_map), after = summarize(new_map);
  return {.by = by, .old_used_max = before.used_max, .new_used_max = after.used_max, .old_max_tile = before.max_tile,
          .new_max_tile = after.max_tile};
}

std::vector<MemoryLabelRow> memory_by_label(const MemoryMap& map) {
  std::vector<MemoryLabelRow> rows(map.labels.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].key = map.labels[i].name;
    rows[i].kind = map.labels[i].kind;
  }
  label_bytes_per_tile(map, [&](const TileMemory& tile, std::uint32_t label, std::uint64_t bytes) {
    MemoryLabelRow& r = rows[label];
    r.bytes += bytes;
    ++r.tiles;
    if (bytes > r.max_tile_bytes || (bytes == r.max_tile_bytes && tile.physical_tile < r.max_tile)) {
      r.max_tile_bytes = bytes;
      r.max_tile = tile.physical_tile;
    }
  });
  std::erase_if(rows, [](const MemoryLabelRow& r) { return r.kind == MemoryKind::Free || r.bytes == 0; });
  sort_by_bytes(rows, [](const MemoryLabelRow& r) { return std::pair(std::string_view(r.key), r.kind); });
  return rows;
}

std::vector<MemoryKindRow> memory_by_kind(const MemoryMap& map) {
  std::array<MemoryKindRow, kMemoryKindCount> kinds{};
  std::array<std::uint32_t, kMemoryKindCount> last_tile{};
  std::array<bool, kMemoryKindCount> seen{};
  for (std::size_t k = 0; k < kMemoryKindCount; ++k) kinds[k].kind = static_cast<MemoryKind>(k);
  std::size_t t = 0;
  for (const TileMemory& tile : map.tiles) {
    for (const MemoryRun& r : tile.runs) {
      const auto k = static_cast<std::size_t>(map.labels[r.label].kind);
      kinds[k].bytes += r.end - r.start;
      if (!seen[k] || last_tile[k] != t) ++kinds[k].tiles;
      seen[k] = true;
      last_tile[k] = static_cast<std::uint32_t>(t);
    }
    ++t;
  }
  std::vector<MemoryKindRow> rows;
  for (const MemoryKindRow& r : kinds) {
    if (r.kind != MemoryKind::Free && r.bytes > 0) rows.push_back(r);
  }
  sort_by_bytes(rows, [](const MemoryKindRow& r) { return std::string_view(to_string(r.kind)); });
  return rows;
}

std::vector<std::optional<LargestLabel>> largest_labels(const MemoryMap& map) {
  std::vector<std::optional<LargestLabel>> best(map.tiles.size());
  label_bytes_per_tile(map, [&](const TileMemory& tile, std::uint32_t label, std::uint64_t bytes) {
    if (map.labels[label].kind == MemoryKind::Free) return;
    auto& b = best[static_cast<std::size_t>(&tile - map.tiles.data())];
    if (!b || bytes > b->bytes || (bytes == b->bytes && map.labels[label].name < map.labels[b->label].name)) {
      b = LargestLabel{label, bytes};
    }
  });
  return best;
}

std::vector<MemoryAddressRow> memory_by_address(const MemoryMap& map, const TileMemory& tile) {
  std::vector<MemoryAddressRow> rows;
  rows.reserve(tile.runs.size());
  for (const MemoryRun& r : tile.runs) {
    const MemoryLabel& label = map.labels[r.label];
    rows.push_back(MemoryAddressRow{r.start, r.end, label.name, label.kind, std::uint64_t{r.end} - r.start});
  }
  return rows;
}

std::vector<MemoryTileRow> memory_by_tile(const MemoryMap& map) {
  std::vector<MemoryTileRow> rows;
  rows.reserve(map.tiles.size());
  const auto best = largest_labels(map);
  for (std::size_t i = 0; i < map.tiles.size(); ++i) {
    const TileMemory& t = map.tiles[i];
    rows.push_back(MemoryTileRow{t.physical_tile, t.used, t.free, t.largest_free,
                                 best[i] ? std::optional(map.labels[best[i]->label].name) : std::nullopt});
  }
  std::sort(rows.begin(), rows.end(), [](const MemoryTileRow& a, const MemoryTileRow& b) {
    return a.used != b.used ? a.used > b.used : a.tile < b.tile;
  });
  return rows;
}

std::vector<MemoryDiffRow> memory_diff(const MemoryMap& old_map, const MemoryMap& new_map, MemoryKey by) {
  // Keys in order: text keys by name, tiles by number.
  std::map<std::pair<std::uint64_t, std::string>, std::pair<std::uint64_t, std::uint64_t>> totals;
  auto add = [&](const MemoryMap& map, bool is_new) {
    auto put = [&](std::uint64_t number, std::string key, std::uint64_t bytes) {
      auto& slot = totals[{number, std::move(key)}];
      (is_new ? slot.second : slot.first) += bytes;
    };
    switch (by) {
      case MemoryKey::Label:
        for (const MemoryLabelRow& r : memory_by_label(map)) put(0, r.key, r.bytes);
        break;
      case MemoryKey::Kind:
        for (const MemoryKindRow& r : memory_by_kind(map)) put(0, to_string(r.kind), r.bytes);
        break;
      case MemoryKey::Tile:
        for (const TileMemory& t : map.tiles) put(t.physical_tile, {}, t.used);
        break;
    }
  };
  add(old_map, false);
  add(new_map, true);
  std::vector<MemoryDiffRow> rows;
  rows.reserve(totals.size());
  for (const auto& [key, bytes] : totals) {
    MemoryDiffRow r;
    if (by == MemoryKey::Tile) {
      r.tile = static_cast<std::uint32_t>(key.first);
      r.key = std::to_string(key.first);
    } else {
      r.key = key.second;
    }
    r.old_bytes = bytes.first;
    r.new_bytes = bytes.second;
    r.delta_bytes = static_cast<std::int64_t>(r.new_bytes) - static_cast<std::int64_t>(r.old_bytes);
    if (r.old_bytes > 0) {
      r.delta_percent = 100.0 * static_cast<double>(r.delta_bytes) / static_cast<double>(r.old_bytes);
    }
    rows.push_back(std::move(r));
  }
  // Stable: equal changes keep the keys' order.
  std::stable_sort(rows.begin(), rows.end(), [](const MemoryDiffRow& a, const MemoryDiffRow& b) {
    return std::llabs(a.delta_bytes) > std::llabs(b.delta_bytes);
  });
  return rows;
}

}  // namespace vorn_package
