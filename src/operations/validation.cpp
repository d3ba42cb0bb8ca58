// The consistency rules on records; the rules themselves are in
// validation.hpp, shared with the views.

#include "operations/validation.hpp"

#include "base/guard.hpp"
#include "operations/record_access.hpp"

namespace vorn_package {

// The batch ends must rise strictly and none may pass slice_count, and the last must equal
// slice_count. An empty list therefore passes only when slice_count is zero; for example, ends {3,
// 5} over five slices pass.
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                                           std::span<const std::uint32_t> batch_ends,
                                                           std::size_t slice_count) {
  return detail::guarded<detail::Result<>>(
      [&] { return detail::check_batch_ends(call.name, direction, batch_ends, slice_count); });
}

std::expected<void, PackageError> Application::validate() const {
  // Records go through the rec::App adapter, so one check_application template runs on records and
  // views alike.
  return detail::guarded<detail::Result<>>([&] { return detail::check_application(detail::rec::App(*this)); });
}

std::expected<void, PackageError> PackageView::validate() const {
  return detail::guarded<detail::Result<>>([&] { return detail::check_application(*this); });
}

}  // namespace vorn_package
