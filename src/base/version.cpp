/*
 * Gives the library's version, fixed at build time by VORN_PACKAGE_VERSION.
 */
#include <vorn_package/version.hpp>

namespace vorn_package {

std::string_view version() noexcept { return VORN_PACKAGE_VERSION; }

}  // namespace vorn_package
