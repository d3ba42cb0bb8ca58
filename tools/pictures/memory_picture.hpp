// Pictures of tile memory (SVG): the device's tiles as a grid of cells
// coloured by how full each is, with hover text per tile; one tile's window
// as a strip along its addresses, coloured by kind.
#pragma once

#include <string>

#include <vorn_package/memory.hpp>

namespace cli {

std::string memory_grid_svg(const vorn_package::MemoryMap& map, const std::string& title);
std::string memory_strip_svg(const vorn_package::MemoryMap& map, const vorn_package::TileMemory& tile,
                             const std::string& title);

}  // namespace cli
