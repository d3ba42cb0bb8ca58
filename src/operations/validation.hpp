// The consistency rules of an application, written once over the interface
// that records (record_access.hpp) and views (views.hpp) share. They run in a
// fixed order and the first broken rule decides the message, so the order
// below is behaviour.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <vorn_package/error.hpp>
#include <vorn_package/format.hpp>
#include <vorn_package/reader_options.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/views.hpp>

#include "base/errors.hpp"
#include "base/parallel.hpp"
#include "codec/worker_lists.hpp"

namespace vorn_package::detail {

// The membership tests and the page table: Abseil's open-addressing map, one
// allocation per collection, which is what validation of device-scale
// packages spends its time on otherwise.
template <class Key, class Value = char>
class FlatMap {
 public:
  explicit FlatMap(std::size_t expected) { map_.reserve(expected); }
  bool insert(const Key& key, const Value& value = {}) { return map_.try_emplace(key, value).second; }
  const Value* find(const Key& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(const Key& key) const { return map_.contains(key); }
  std::size_t size() const { return map_.size(); }

 private:
  absl::flat_hash_map<Key, Value> map_;
};

using TileSet = FlatMap<std::uint32_t>;

// A range [start, end) lies in the tile memory window; an empty range may sit
// on either edge.
inline bool in_window(std::uint32_t start, std::uint32_t end) {
  return start >= kTileMemoryBase && end <= kTileMemoryEnd;
}

template <class App>
Result<> check_device_config_writes(const App& app) {
  auto writes = app.device_config_writes();
  FlatMap<std::uint32_t> offsets(writes.size());
  for (auto write : writes) {
    if ((write.offset() & 3u) != 0 || !offsets.insert(write.offset())) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

template <class App>
Result<> check_tiles(const App& app, TileSet& tiles) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // reused per tile
  for (auto tile : app.tiles()) {
    const std::uint32_t physical_tile = tile.physical_tile();
    if (!tiles.insert(physical_tile)) return invalid("duplicate physical tile {}", physical_tile);
    ranges.clear();
    for (auto segment : tile.segments()) {
      const std::uint32_t address = segment.address(), memory_size = segment.memory_size();
      const std::size_t data_size = segment.data().size();
      std::uint32_t end;
      if (__builtin_add_overflow(address, memory_size, &end)) return invalid("segment address overflow");
      if (!in_window(address, end) || data_size > memory_size) {
        return invalid("invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
                       physical_tile, address, end, memory_size, data_size);
      }
      if (memory_size != 0) ranges.emplace_back(address, end);
    }
    // Sorted by start (then end), any overlap shows up between neighbours.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      const auto& first = ranges[i - 1];
      const auto& second = ranges[i];
      if (first.second > second.first) {
        return invalid("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}", physical_tile,
                       first.first, first.second, second.first, second.second);
      }
    }
  }
  return {};
}

// Whether a plan's steps are numbered 0, 1, 2, ... in order.
template <class Plan>
bool steps_in_order(const Plan& plan) {
  std::uint32_t position = 0;
  for (auto step : plan.steps()) {
    if (step.local_index() != position++) return false;
  }
  return true;
}

template <class App>
Result<> check_profile_plans(const App& app, const TileSet& tiles) {
  auto plans = app.profile_tiles();
  // The steps, the bulk of a plan-heavy package, are read by the library's
  // threads (through a reader each) for a view; the tiles are then checked
  // in order. Every failure is the same error, so which comes first does
  // not show.
  std::vector<char> in_order(plans.size(), 1);
  if constexpr (std::is_same_v<App, PackageView>) {
    const unsigned workers = workers_for(plans.size());
    auto worker_plans = package_profile_plans(app, workers);
    run_chunks({}, plans.size(), [&](std::size_t begin, std::size_t end, unsigned worker) {
      for (std::size_t i = begin; i < end; ++i) in_order[i] = steps_in_order(worker_plans.at(worker, i));
    });
  } else {
    for (std::size_t i = 0; i < plans.size(); ++i) in_order[i] = steps_in_order(plans[i]);
  }
  FlatMap<std::uint32_t> planned(plans.size());
  std::size_t index = 0;
  for (auto plan : plans) {
    if (!in_order[index++] || !tiles.contains(plan.physical_tile()) || !planned.insert(plan.physical_tile())) {
      return invalid("invalid tile profile plan");
    }
  }
  return {};
}

template <class App>
Result<> check_debug_map(const App& app, const TileSet& tiles) {
  for (auto symbol : app.debug_symbols()) {
    if (symbol.name().empty()) return invalid("invalid package debug map");
  }
  for (auto region : app.debug_regions()) {
    std::uint32_t end;
    const bool whole_device = region.physical_tile() == kWholeDeviceTile;
    if (region.name().empty() || region.size() == 0 || __builtin_add_overflow(region.address(), region.size(), &end) ||
        (!whole_device && !tiles.contains(region.physical_tile()))) {
      return invalid("invalid package debug map");
    }
  }
  return {};
}

// What validation hands on of each binding slice it has checked, for an
// analysis that would read them all again otherwise: the list (0 inputs, 1
// outputs, 2 weights), the binding's position among all bindings, its name,
// the slice's tile and its range [start, end) in tile memory.
struct IgnoreSlices {
  void operator()(std::size_t, std::size_t, std::string_view, std::uint32_t, std::uint32_t, std::uint32_t) const {}
};

template <class App, class OnSlice>
Result<> check_bindings(const App& app, const TileSet& tiles, OnSlice& on_slice) {
  const auto lists = {app.inputs(), app.outputs(), app.weights()};
  std::size_t count = 0;
  for (const auto& list : lists) count += list.size();
  FlatMap<std::string_view> names(count);
  std::size_t list_index = 0, position = 0;
  for (const auto& list : lists) {
    for (auto binding : list) {
      const std::string_view name = binding.name();
      if (name.empty() || !names.insert(name)) return invalid("empty or duplicate binding {}", name);
      for (auto slice : binding.slices()) {
        const std::uint64_t size = slice.size();
        if (size > 0xFFFFFFFFu) return invalid("binding {} slice is too large", name);
        const std::uint32_t tile = slice.tile(), address = slice.tile_address();
        std::uint32_t end;
        if (__builtin_add_overflow(address, static_cast<std::uint32_t>(size), &end)) {
          return invalid("binding address overflow");
        }
        if (!tiles.contains(tile) || !in_window(address, end)) {
          return invalid("binding {} references invalid tile memory", name);
        }
        on_slice(list_index, position, name, tile, address, end);
      }
      ++position;
    }
    ++list_index;
  }
  return {};
}

// offset + size <= page size, where a sum past 64 bits lies beyond any page.
inline bool fits_page(std::uint64_t offset, std::uint64_t size, std::uint64_t page_size) {
  std::uint64_t end;
  return !__builtin_add_overflow(offset, size, &end) && end <= page_size;
}

template <class Ends>
Result<> check_batch_ends(std::string_view call, std::string_view direction, const Ends& batch_ends,
                        std::size_t slice_count) {
  std::size_t previous = 0;
  for (std::uint32_t end : batch_ends) {
    if (end <= previous || end > slice_count) {
      return invalid("host call {} has invalid {} batch boundary {}", call, direction, end);
    }
    previous = end;
  }
  if (previous != slice_count) {
    return invalid("host call {} {} batches cover {} of {} slices", call, direction, previous, slice_count);
  }
  return {};
}

template <class Exchange>
Result<> check_host_exchange(const Exchange& exchange) {
  auto page_list = exchange.pages();
  FlatMap<std::uint32_t, std::uint64_t> pages(page_list.size());
  for (auto page : page_list) pages.insert(page.index(), page.size());
  if (pages.size() != page_list.size()) return invalid("invalid host page table");
  for (std::uint32_t index : exchange.attach_order()) {
    if (!pages.contains(index)) return invalid("invalid host page table");
  }

  auto calls = exchange.calls();
  if (!calls.empty()) {
    const std::uint64_t* command = pages.find(exchange.command_page());
    if (!command || !fits_page(exchange.command_offset(), 4, *command)) return invalid("invalid host startup protocol");
  }

  for (auto call : calls) {
    const std::string_view name = call.name();
    if (call.invocations() == 0) return invalid("host call {} has no invocations", name);
    auto inputs = call.inputs();
    auto outputs = call.outputs();
    if (auto r = check_batch_ends(name, "input", call.input_batch_ends(), inputs.size()); !r) return r;
    if (auto r = check_batch_ends(name, "output", call.output_batch_ends(), outputs.size()); !r) return r;
    for (const auto& slices : {inputs, outputs}) {
      for (auto slice : slices) {
        const std::uint64_t* page_size = pages.find(slice.page());
        if (!page_size) return invalid("host call {} references missing page", name);
        if (!fits_page(slice.page_offset(), slice.size(), *page_size)) {
          return invalid("host call {} exceeds page bounds", name);
        }
      }
    }
  }
  return {};
}

template <class App, class OnSlice = IgnoreSlices>
Result<> check_application(const App& app, OnSlice&& on_slice = {}) {
  auto tiles = app.tiles();
  if (tiles.empty()) return invalid("application has no tiles");
  if (auto r = check_device_config_writes(app); !r) return r;
  TileSet tile_set(tiles.size());
  if (auto r = check_tiles(app, tile_set); !r) return r;
  if (auto r = check_profile_plans(app, tile_set); !r) return r;
  if (auto r = check_debug_map(app, tile_set); !r) return r;
  if (auto r = check_bindings(app, tile_set, on_slice); !r) return r;
  return check_host_exchange(app.host_exchange());
}

}  // namespace vorn_package::detail
