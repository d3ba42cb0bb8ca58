/*
 * Application::tile_image builds one physical tile's image from the application's records,
 * returning its bytes or a PackageError.
 */
#include "rules/tile_image.hpp"

#include "common/guard.hpp"
#include "rules/record_access.hpp"

namespace vorn_package {

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  return detail::guarded<detail::Result<std::vector<std::uint8_t>>>(
      [&] { return detail::build_image(detail::rec::App(*this), physical_tile); });
}

}  // namespace vorn_package
