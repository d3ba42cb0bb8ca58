// Rebuilds the flat load image of one tile from its segments, written once
// over the interface that records and views share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <numeric>
#include <span>
#include <vector>

#include <fmt/format.h>

#include <vorn_package/error.hpp>
#include <vorn_package/log.hpp>
#include <vorn_package/mapped_file.hpp>
#include <vorn_package/format.hpp>
#include <vorn_package/reader_options.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/views.hpp>

#include "base/errors.hpp"

namespace vorn_package::detail {

struct Piece {
  std::uint32_t address;
  std::uint32_t memory_size;
  std::span<const std::uint8_t> data;
};

// The load base and the image's length of a tile's segments (records or
// views), in 64 bits: an unvalidated segment near the top of the address
// space does not wrap.
template <class Segments>
std::optional<TileExtent> extent_of(const Segments& segments) noexcept {
  if (segments.empty()) return std::nullopt;
  TileExtent e{.load_base = UINT32_MAX};
  for (const auto& s : segments) e.load_base = std::min(e.load_base, s.address());
  for (const auto& s : segments) {
    e.image_bytes = std::max<std::uint64_t>(e.image_bytes, std::uint64_t{s.address() - e.load_base} + s.memory_size());
  }
  return e;
}

// Yes: the segment data lie in a mapped file, read ahead before copying.
enum class ReadAhead { No, Yes };

template <class App>
std::expected<std::vector<std::uint8_t>, PackageError> build_image(const App& app, std::uint32_t physical_tile,
                                                                   ReadAhead read_ahead = ReadAhead::No) {
  auto tiles = app.tiles();
  auto tile = std::find_if(tiles.begin(), tiles.end(), [&](const auto& t) { return t.physical_tile() == physical_tile; });
  if (tile == tiles.end()) return invalid("unknown tile {}", physical_tile);
  // The first tile of that number (only an unvalidated application has two).
  std::vector<Piece> segments;
  {
    auto list = (*tile).segments();
    segments.reserve(list.size());
    for (auto s : list) segments.push_back(Piece{s.address(), s.memory_size(), s.data()});
  }
  if (segments.empty()) return invalid("tile has no loadable segments");

  std::uint32_t load_base = UINT32_MAX;
  for (const Piece& s : segments) load_base = std::min(load_base, s.address);

  // Validation guarantees what follows; an application that skipped it gets
  // an error instead of an image written out of bounds, or one of gigabytes
  // asked for by a segment near the top of the address space.
  std::uint32_t length = 0;
  for (const Piece& s : segments) {
    std::uint32_t end;
    if (__builtin_add_overflow(s.address, s.memory_size, &end)) {
      return invalid("segment at 0x{:x} on tile {} extends past the 32-bit address space", s.address,
                     physical_tile);
    }
    if (s.data.size() > s.memory_size) {
      return invalid("segment at 0x{:x} on tile {} holds {} data bytes but has memory size {}", s.address,
                     physical_tile, s.data.size(), s.memory_size);
    }
    length = std::max(length, end - load_base);
  }
  // No validated tile is longer than its memory window.
  if (length > kTileMemorySize) {
    return invalid("image of tile {} spans {} bytes, more than the tile memory size of {} bytes", physical_tile,
                   length, kTileMemorySize);
  }

  // Segments in address order; when their memory does not overlap (always so
  // after validation) the image is written once, front to back, with no
  // zero-fill under the data.
  std::vector<std::uint32_t> order(segments.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return segments[a].address < segments[b].address; });
  bool disjoint = true;
  std::uint64_t sized_end = 0;  // end of the sized segments placed so far
  for (std::uint32_t i : order) {
    const Piece& s = segments[i];
    if (s.memory_size == 0) continue;
    std::uint64_t offset = s.address - load_base;
    if (offset < sized_end) {
      disjoint = false;
      break;
    }
    sized_end = offset + s.memory_size;
  }

  std::vector<std::uint8_t> image;
  if (disjoint) {
    image.reserve(length);
  } else {
    image.resize(length);
  }

  if (read_ahead == ReadAhead::Yes) {
    for (const Piece& s : segments) will_need(s.data);
  }

  if (log::enabled(log::Level::Trace)) {
    std::string base_text = fmt::format("0x{:x}", load_base);
    const log::Field fields[] = {{"physical_tile", std::uint64_t{physical_tile}},
                                 {"load_base", std::string_view(base_text)},
                                 {"image_bytes", std::uint64_t{length}}};
    log::emit(log::Level::Trace, "reconstructing tile image", fields);
  }

  if (disjoint) {
    for (std::uint32_t i : order) {
      const Piece& s = segments[i];
      std::size_t offset = s.address - load_base;
      if (s.data.empty()) continue;
      if (offset > image.size()) image.resize(offset);  // zero gap
      image.insert(image.end(), s.data.begin(), s.data.end());
    }
    image.resize(length);
  } else {
    // List order decides where memory overlaps, as if each segment were
    // loaded in turn.
    for (const Piece& s : segments) {
      if (!s.data.empty()) std::memcpy(image.data() + (s.address - load_base), s.data.data(), s.data.size());
    }
  }
  return image;
}

}  // namespace vorn_package::detail
