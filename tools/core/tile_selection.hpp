// --tiles: the tiles a command is limited to.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// The tiles a command is limited to, from "1,3,8-12"; empty: every tile.
// Strict, so that a typing slip is never read as a choice: numbers of
// decimal digits only, separated by single commas (none at either end, no
// spaces), ranges that ascend.
class TileSelection {
 public:
  TileSelection() = default;
  explicit TileSelection(const std::string& text);  // ends the command when malformed
  bool contains(std::uint32_t tile) const;
  // Ends the command when a tile named (alone or as a range's end) is not
  // among `present`, the file's tiles: a range then never reaches past the
  // file, and an empty selection is never taken for an answer.
  void require_in(const std::vector<std::uint32_t>& present, const std::string& path) const;

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;
  std::vector<std::uint32_t> named_;  // every number written
};

}  // namespace cli
