// --tiles: the tiles a command is limited to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

// The tiles a command is limited to, from "1,3,8-12"; empty: every tile.
// Strict, so that a typing slip is never read as a choice: numbers of
// decimal digits only, separated by single commas (none at either end, no
// spaces), ranges that ascend.
// What a selection numbers: its option, and the thing in the singular and
// plural, for its messages.
struct Numbered {
  std::string_view option, one, many;
};
inline constexpr Numbered kTiles{"--tiles", "tile", "tiles"};
inline constexpr Numbered kSupersteps{"--supersteps", "superstep", "supersteps"};

class TileSelection {
 public:
  TileSelection() = default;
  // Ends the command when malformed.
  explicit TileSelection(const std::string& text, Numbered what = kTiles);
  bool contains(std::uint32_t tile) const;
  // Whether it holds every number (no list was given).
  bool all() const { return ranges_.empty(); }
  // Ends the command when a tile named (alone or as a range's end) is not
  // among `present`, the file's tiles: a range then never reaches past the
  // file, and an empty selection is never taken for an answer.
  void require_in(const std::vector<std::uint32_t>& present, const std::string& path) const;

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;
  std::vector<std::uint32_t> named_;  // every number written
  Numbered what_ = kTiles;
};

}  // namespace cli
