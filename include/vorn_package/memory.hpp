#pragma once

// Where each tile's memory goes: every byte of a tile's window
// (kTileMemoryBase to kTileMemoryEnd) gets exactly one label, the first that
// covers it of
//   1. a binding's slice on this tile (kind input, output or weight after
//      its list; overlapping slices: inputs, outputs, weights, then bindings
//      and slices in list order),
//   2. a debug region on this tile or the whole device (kind region;
//      overlapping regions: the smallest, then the first in list order),
//   3. a segment of this tile, [address, address + memory_size) (label
//      "[unattributed]", kind segment),
//   4. nothing (label "[free]", kind free).
// Parts outside the window are ignored. Per tile the labels' bytes add up to
// the window's size. Written once, here, for the tool (`vorn-package
// memory`) and the Python module (vorn_package.analysis.memory); it reads
// metadata only, never segment data, and works per tile on intervals (the
// claims in order of precedence, each labelling what no earlier one has).
// A package that fails validation is refused with validation's error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn_package/error.hpp>
#include <vorn_package/export.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/views.hpp>

namespace vorn_package {

enum class MemoryKind { Input, Output, Weight, Region, Segment, Free };
inline constexpr std::size_t kMemoryKindCount = 6;
inline constexpr std::string_view kFreeLabel = "[free]";
inline constexpr std::string_view kUnattributedLabel = "[unattributed]";

// "input", "output", "weight", "region", "segment", "free".
VORN_PACKAGE_EXPORT const char* to_string(MemoryKind kind);

// A label: a name of one kind. Labels of one name and kind on many tiles are
// one label (a tensor sliced over tiles, a region on the whole device).
struct MemoryLabel {
  std::string name;
  MemoryKind kind = MemoryKind::Free;
};

// Neighbouring bytes of one label: [start, end).
struct MemoryRun {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t label = 0;  // into MemoryMap::labels
};

struct TileMemory {
  std::uint32_t physical_tile = 0;
  std::uint64_t used = 0;  // the window's bytes that are not free
  std::uint64_t free = 0;
  std::uint64_t largest_free = 0;  // the longest run of free bytes
  std::vector<MemoryRun> runs;     // in address order, free runs included
};

struct MemoryMap {
  // labels[0] is "[free]". A binding whose slices all lie under earlier
  // claims holds no byte and has no label here.
  std::vector<MemoryLabel> labels;
  std::vector<TileMemory> tiles;    // the package's tiles, in its order
  // The debug regions' bytes outside the window, which no tile's map holds,
  // each region counted once (a whole-device region too), and how many
  // regions have such bytes: said, not dropped in silence.
  std::uint64_t region_bytes_outside_window = 0;
  std::uint64_t regions_outside_window = 0;
};

[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<MemoryMap, PackageError> memory_map(const PackageView& package);
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<MemoryMap, PackageError> memory_map(const Application& package);

// Over all tiles: tiles sorted by used bytes, then tile; the median is the
// lower middle, p99 the element at index ceil(0.99 n) - 1.
struct MemorySummary {
  std::uint64_t tiles = 0;
  std::uint64_t used_total = 0;
  std::uint64_t used_min = 0, used_median = 0, used_p99 = 0, used_max = 0;
  std::uint32_t min_tile = 0, median_tile = 0, p99_tile = 0, max_tile = 0;
  std::uint64_t tiles_over_90_percent = 0;  // used > 0.9 x the window
  std::uint64_t region_bytes_outside_window = 0;  // the map's, not counted
};
VORN_PACKAGE_EXPORT MemorySummary summarize(const MemoryMap& map);

// What the rows are per: a label, a kind, a tile.
enum class MemoryKey { Label, Kind, Tile };
// Every key, in the order the tool and the module list them.
inline constexpr MemoryKey kMemoryKeys[] = {MemoryKey::Label, MemoryKey::Kind, MemoryKey::Tile};
VORN_PACKAGE_EXPORT const char* to_string(MemoryKey key);
VORN_PACKAGE_EXPORT std::optional<MemoryKey> memory_key(std::string_view name);

// A label's bytes over all tiles ("[free]" left out), sorted by bytes
// descending, then name.
struct MemoryLabelRow {
  std::string key;
  MemoryKind kind = MemoryKind::Free;
  std::uint64_t bytes = 0;
  std::uint64_t tiles = 0;  // tiles holding any of its bytes
  std::uint64_t max_tile_bytes = 0;
  std::uint32_t max_tile = 0;  // the lowest on ties
};
VORN_PACKAGE_EXPORT std::vector<MemoryLabelRow> memory_by_label(const MemoryMap& map);

// A kind's bytes ("free" left out), sorted as labels.
struct MemoryKindRow {
  MemoryKind kind = MemoryKind::Free;
  std::uint64_t bytes = 0;
  std::uint64_t tiles = 0;
};
VORN_PACKAGE_EXPORT std::vector<MemoryKindRow> memory_by_kind(const MemoryMap& map);

// The label with the most bytes on each tile ("[free]" left out; ties by
// name), in the map's order of tiles; none for a tile without any.
struct LargestLabel {
  std::uint32_t label = 0;  // into MemoryMap::labels
  std::uint64_t bytes = 0;
};
VORN_PACKAGE_EXPORT std::vector<std::optional<LargestLabel>> largest_labels(const MemoryMap& map);

// A tile, sorted by used bytes descending, then tile.
struct MemoryTileRow {
  std::uint32_t tile = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  std::uint64_t largest_free = 0;
  std::optional<std::string> top_label;  // most bytes on the tile, not "[free]"; ties by name
};
VORN_PACKAGE_EXPORT std::vector<MemoryTileRow> memory_by_tile(const MemoryMap& map);

// One tile's map in address order, like a linker map: neighbouring bytes of
// one label are one row, free runs included.
struct MemoryAddressRow {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // exclusive
  std::string label;
  MemoryKind kind = MemoryKind::Free;
  std::uint64_t bytes = 0;
};
VORN_PACKAGE_EXPORT std::vector<MemoryAddressRow> memory_by_address(const MemoryMap& map, const TileMemory& tile);

// What changed from one package to another, per key present in either
// (labels by name, kinds by name, tiles by number with their used bytes),
// sorted by |delta| descending, then key (tiles by number).
struct MemoryDiffRow {
  std::string key;  // a label, a kind, or a tile's number
  std::optional<std::uint32_t> tile;  // MemoryKey::Tile
  std::uint64_t old_bytes = 0;
  std::uint64_t new_bytes = 0;
  std::int64_t delta_bytes = 0;
  std::optional<double> delta_percent;  // none where old is 0
};
// What two packages' fullest tiles say of the change: the summary of
// memory_diff()'s rows. The paths are the caller's to fill in.
struct MemoryChange {
  MemoryKey by = MemoryKey::Label;
  std::optional<std::string> old_path, new_path;
  std::uint64_t old_used_max = 0, new_used_max = 0;
  std::uint32_t old_max_tile = 0, new_max_tile = 0;
  friend bool operator==(const MemoryChange&, const MemoryChange&) = default;
};
VORN_PACKAGE_EXPORT MemoryChange memory_change(const MemoryMap& old_map, const MemoryMap& new_map, MemoryKey by);

VORN_PACKAGE_EXPORT std::vector<MemoryDiffRow> memory_diff(const MemoryMap& old_map, const MemoryMap& new_map,
                                                           MemoryKey by);

}  // namespace vorn_package
