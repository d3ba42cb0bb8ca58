/*
 * Both public profile_report entry points run synthesize inside guarded and return its report or
 * PackageError. An Application is first wrapped as rec::App, while a PackageView is passed as
 * itself, so one template over the shared interface serves records and views alike.
 */
#include "operations/synthesis.hpp"

#include "base/guard.hpp"
#include "operations/record_access.hpp"

namespace vorn_package {

std::expected<ProfileReport, PackageError> Application::profile_report(std::span<const std::uint8_t> runtime_output,
                                                                       std::uint64_t clock_hz) const {
  return detail::guarded<detail::Result<ProfileReport>>(
      [&] { return detail::synthesize(detail::rec::App(*this), runtime_output, clock_hz); });
}

std::expected<ProfileReport, PackageError> PackageView::profile_report(std::span<const std::uint8_t> runtime_output,
                                                                       std::uint64_t clock_hz) const {
  return detail::guarded<detail::Result<ProfileReport>>(
      [&] { return detail::synthesize(*this, runtime_output, clock_hz); });
}

}  // namespace vorn_package
