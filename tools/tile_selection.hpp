// --tiles: the tiles a command is limited to.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// The tiles a command is limited to, from "1,3,8-12"; empty: every tile.
class TileSelection {
 public:
  TileSelection() = default;
  explicit TileSelection(const std::string& text);
  bool contains(std::uint32_t tile) const;
  // Ends the command when a tile given by its number is not among `present`
  // (the file's tiles), or when the selection holds none of them: an empty
  // result is never taken for an answer.
  void require_in(const std::vector<std::uint32_t>& present, const std::string& path) const;

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;
  std::vector<std::uint32_t> singles_;  // given one by one
};

}  // namespace cli
