/*
 * Gives records and views one shared path through the templates in tile_image.hpp. Both tile_image
 * overloads rebuild one tile's flat image under guarded, and both tile_extent overloads measure a
 * tile's segments.
 */
#include "operations/tile_image.hpp"

#include "base/guard.hpp"
#include "operations/record_access.hpp"

namespace vorn_package {

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  return detail::guarded<detail::Result<std::vector<std::uint8_t>>>(
      [&] { return detail::build_image(detail::rec::App(*this), physical_tile); });
}

std::expected<std::vector<std::uint8_t>, PackageError> PackageView::tile_image(std::uint32_t physical_tile) const {
  // Only views ask for read-ahead, because their segment data lie in the mapped package file;
  // records take the default, No.
  return detail::guarded<detail::Result<std::vector<std::uint8_t>>>(
      [&] { return detail::build_image(*this, physical_tile, detail::ReadAhead::Yes); });
}

// A tile with no segments gives nullopt.
std::optional<TileExtent> tile_extent(const TileImage& tile) noexcept {
  return detail::extent_of(detail::rec::Tile(tile).segments());
}

std::optional<TileExtent> tile_extent(const TileView& tile) noexcept { return detail::extent_of(tile.segments()); }

}  // namespace vorn_package
