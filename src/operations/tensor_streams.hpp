// A binding's byte stream and where its bytes live, written once over the
// interface that records and views share: the tensors' listing and export,
// their verification and setting them all read the stream through these.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include <vorn_package/error.hpp>
#include <vorn_package/tensors.hpp>

#include "base/errors.hpp"
#include "package/binding_size.hpp"

namespace vorn_package::detail {

// Byte ranges [begin, end) of a binding's stream, each held by the first
// slice in list order that covers it: the tile and address of its begin.
struct Cover {
  std::uint64_t begin, end;
  std::uint32_t tile;
  std::uint32_t tile_address;
};

// A stream of `size` bytes that no binding may exceed by far what its
// slices hold: a slice at a file offset of terabytes asks for a stream no
// package holds.
inline constexpr std::uint64_t kStreamSlack = std::uint64_t{64} << 20;

template <class Slices>
std::vector<Cover> covers_of(const Slices& slices) {
  // Disjoint covered ranges so far, by begin.
  std::map<std::uint64_t, std::uint64_t> covered;
  std::vector<Cover> out;
  for (const auto& slice : slices) {
    std::uint64_t begin = slice.file_offset(), end;
    if (__builtin_add_overflow(begin, slice.size(), &end)) end = UINT64_MAX;
    std::uint64_t at = begin;
    while (at < end) {
      auto next = covered.upper_bound(at);  // the first covered range starting after `at`
      if (next != covered.begin() && std::prev(next)->second > at) {
        at = std::prev(next)->second;  // inside a covered range: skip it
        continue;
      }
      const std::uint64_t stop = next == covered.end() ? end : std::min(end, next->first);
      out.push_back({at, stop, slice.tile(), static_cast<std::uint32_t>(slice.tile_address() + (at - begin))});
      at = stop;
    }
    if (end > begin) {
      // Merge [begin, end) into the covered ranges.
      auto first = covered.upper_bound(begin);
      if (first != covered.begin() && std::prev(first)->second >= begin) --first;
      std::uint64_t b = begin, e = end;
      while (first != covered.end() && first->first <= e) {
        b = std::min(b, first->first);
        e = std::max(e, first->second);
        first = covered.erase(first);
      }
      covered.emplace(b, e);
    }
  }
  std::sort(out.begin(), out.end(), [](const Cover& a, const Cover& b) { return a.begin < b.begin; });
  return out;
}

// What a binding's tensor is, from its dtype, shape and slices.
template <class Binding>
TensorLayout layout_of(const Binding& binding) {
  TensorLayout layout;
  layout.bytes = slices_extent(binding.slices());
  const std::string_view dtype = binding.dtype();
  auto flat = [&](std::string why) {
    layout.type = ElementType::U8;
    layout.shape = {layout.bytes};
    layout.flat_because = std::move(why);
    return layout;
  };
  const auto type = element_type(dtype);
  if (!type) return flat(fmt::format("unknown dtype '{}'", dtype));
  std::vector<std::uint64_t> shape;
  std::uint64_t bytes = element_size(*type);
  bool overflow = false;
  for (std::uint32_t d : binding.shape()) {
    shape.push_back(d);
    overflow |= __builtin_mul_overflow(bytes, std::uint64_t{d}, &bytes);
  }
  if (overflow || bytes != layout.bytes) {
    return flat(fmt::format("shape {} of {} is {} bytes, its slices hold {}", shape_text(shape), dtype,
                            overflow ? std::string("more than 2^64") : std::to_string(bytes), layout.bytes));
  }
  layout.type = *type;
  layout.shape = std::move(shape);
  return layout;
}

// A tile's segments, for reading bytes at an address.
struct SegmentPiece {
  std::uint32_t address;
  std::uint32_t memory_size;
  std::span<const std::uint8_t> data;
};

template <class App>
std::unordered_map<std::uint32_t, std::vector<SegmentPiece>> segments_by_tile(const App& app) {
  std::unordered_map<std::uint32_t, std::vector<SegmentPiece>> out;
  for (const auto& tile : app.tiles()) {
    auto [at, added] = out.try_emplace(tile.physical_tile());
    if (!added) continue;  // the first tile of a number, as images take it
    for (const auto& s : tile.segments()) at->second.push_back({s.address(), s.memory_size(), s.data()});
  }
  return out;
}

// Copies tile memory [address, address + out.size()) into `out` (zeroed
// where no data stands).
inline void read_tile(const std::vector<SegmentPiece>& segments, std::uint64_t address, std::span<std::uint8_t> out) {
  const std::uint64_t end = address + out.size();
  for (const SegmentPiece& s : segments) {
    const std::uint64_t data_end = std::uint64_t{s.address} + std::min<std::uint64_t>(s.data.size(), s.memory_size);
    const std::uint64_t b = std::max<std::uint64_t>(address, s.address), e = std::min(end, data_end);
    if (b < e) std::memcpy(out.data() + (b - address), s.data.data() + (b - s.address), e - b);
  }
}

// The bytes of tile memory [address, address + n) where a single segment's
// data holds them all and no other segment of the tile overlaps them;
// empty otherwise.
inline std::span<const std::uint8_t> held_in_place(const std::vector<SegmentPiece>& segments, std::uint64_t address,
                                                   std::uint64_t n) {
  const std::uint64_t end = address + n;
  std::span<const std::uint8_t> found;
  for (const SegmentPiece& s : segments) {
    const std::uint64_t s_end = std::uint64_t{s.address} + s.memory_size;
    if (s_end <= address || s.address >= end) continue;
    const std::uint64_t data_end = std::uint64_t{s.address} + std::min<std::uint64_t>(s.data.size(), s.memory_size);
    if (!found.empty() || s.address > address || data_end < end) return {};
    found = s.data.subspan(address - s.address, n);
  }
  return found;
}

// The sum of a binding's slice sizes, saturating.
template <class Slices>
std::uint64_t slices_held(const Slices& slices) {
  std::uint64_t held = 0;
  for (const auto& s : slices) {
    if (__builtin_add_overflow(held, s.size(), &held)) return UINT64_MAX;
  }
  return held;
}

// A stream no longer than what its slices hold (plus slack for holes).
template <class Binding>
std::expected<void, PackageError> check_extent(const Binding& binding, const TensorLayout& layout) {
  const std::uint64_t held = slices_held(binding.slices());
  std::uint64_t bound;
  if (__builtin_add_overflow(held, kStreamSlack, &bound)) bound = UINT64_MAX;
  if (layout.bytes > bound) {
    return invalid("binding {}: its slices reach byte {} of its stream but hold {} bytes", binding.name(),
                   layout.bytes, held);
  }
  return {};
}

// An input's or weight's stream from the tile images.
template <class Binding>
std::expected<std::vector<std::uint8_t>, PackageError> package_stream(
    const Binding& binding, const TensorLayout& layout,
    const std::unordered_map<std::uint32_t, std::vector<SegmentPiece>>& segments) {
  if (auto ok = check_extent(binding, layout); !ok) return std::unexpected(ok.error());
  std::vector<std::uint8_t> stream(layout.bytes);
  static const std::vector<SegmentPiece> kNone;
  for (const Cover& c : covers_of(binding.slices())) {
    auto found = segments.find(c.tile);
    read_tile(found == segments.end() ? kNone : found->second, c.tile_address,
              std::span(stream).subspan(c.begin, c.end - c.begin));
  }
  return stream;
}

// Where each output's stream starts in the runtime output, checking that it
// holds them all.
template <class App>
std::expected<std::vector<std::uint64_t>, PackageError> output_bases(const App& app, std::uint64_t runtime_bytes) {
  std::vector<std::uint64_t> bases;
  std::uint64_t base = 0;
  for (const auto& binding : app.outputs()) {
    bases.push_back(base);
    if (__builtin_add_overflow(base, slices_extent(binding.slices()), &base)) {
      return invalid("output binding size overflow");
    }
  }
  if (base > runtime_bytes) {
    return invalid("the runtime output holds {} bytes; the outputs need {}", runtime_bytes, base);
  }
  return bases;
}

}  // namespace vorn_package::detail
