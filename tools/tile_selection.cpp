/*
 * Parses a --tiles value such as "1,3,8-12" into inclusive ranges, and then checks it against a
 * file's tiles. Every item becomes a range, and a single number becomes the range t-t. Only tiles
 * named one by one must exist in the file. A default-constructed selection has no ranges and
 * accepts every tile.
 */
#include "tile_selection.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli.hpp"

namespace cli {

namespace {

// "0-7" or "0, 4, 9": a file's tiles, short.
std::string tile_list(std::vector<std::uint32_t> tiles) {
  // Sorting lets front and back be the extremes. For example, {2,0,1} becomes {0,1,2}, and since
  // 2-0+1 equals 3 it prints as "0-2".
  std::sort(tiles.begin(), tiles.end());
  if (tiles.empty()) return "none";
  if (tiles.back() - tiles.front() + 1 == tiles.size()) return fmt::format("{}-{}", tiles.front(), tiles.back());
  if (tiles.size() > 8) return fmt::format("{}, ... {} in all", fmt::join(tiles.begin(), tiles.begin() + 8, ", "), tiles.size());
  return fmt::format("{}", fmt::join(tiles, ", "));
}

}  // namespace

TileSelection::TileSelection(const std::string& text) {
  std::stringstream in(text);
  std::string item;
  auto number = [&](const std::string& s) -> std::uint32_t {
    std::size_t used = 0;
    unsigned long long v = 0;
    try {
      v = std::stoull(s, &used, 10);
    } catch (...) {
      used = 0;
    }
    // Rejects empty text, trailing characters such as "4x", and values above 32 bits.
    if (used != s.size() || s.empty() || v > 0xFFFFFFFFull) fail(kIoError, "--tiles", fmt::format("bad tile number '{}'", s));
    return static_cast<std::uint32_t>(v);
  };
  while (std::getline(in, item, ',')) {
    auto dash = item.find('-');
    if (dash == std::string::npos) {
      std::uint32_t t = number(item);
      ranges_.emplace_back(t, t);
      // A range's ends are not recorded here, so "8-12" may reach past the file's tiles without an
      // error.
      singles_.push_back(t);
    } else {
      std::uint32_t a = number(item.substr(0, dash)), b = number(item.substr(dash + 1));
      if (a > b) fail(kIoError, "--tiles", fmt::format("empty range '{}'", item));
      ranges_.emplace_back(a, b);
    }
  }
  // Text with no items, such as "", leaves no ranges.
  if (ranges_.empty()) fail(kIoError, "--tiles", "no tiles given");
}

bool TileSelection::contains(std::uint32_t tile) const {
  // An empty selection is the default one, which means every tile.
  if (ranges_.empty()) return true;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](auto r) { return tile >= r.first && tile <= r.second; });
}

void TileSelection::require_in(const std::vector<std::uint32_t>& present, const std::string& path) const {
  if (ranges_.empty()) return;
  std::vector<std::uint32_t> missing;
  for (std::uint32_t t : singles_) {
    if (std::find(present.begin(), present.end(), t) == present.end()) missing.push_back(t);
  }
  if (!missing.empty()) {
    fail(kIoError, "--tiles",
         fmt::format("{} has no tile {} (its tiles: {})", path, fmt::join(missing, ", "), tile_list(present)));
  }
  // For example, "3,8-12" against tiles 0-9 passes, because 3 is present and 8 and 9 fall in the
  // range.
  if (std::none_of(present.begin(), present.end(), [&](std::uint32_t t) { return contains(t); })) {
    fail(kIoError, "--tiles", fmt::format("none of {}'s tiles is selected (its tiles: {})", path, tile_list(present)));
  }
}

}  // namespace cli
