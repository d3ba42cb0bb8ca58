/*
 * Application::tile_image builds one physical tile's image through detail::build_image, returning
 * its bytes or a PackageError.
 */
#include "tile_image.hpp"

#include "guard.hpp"
#include "record_access.hpp"

namespace vorn_package {

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  return detail::guarded_expected<std::expected<std::vector<std::uint8_t>, PackageError>>(
      [&] { return detail::build_image(detail::rec::App(*this), physical_tile); });
}

}  // namespace vorn_package
