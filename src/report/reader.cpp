// Report bytes -> ProfileReport: framing, root, version check, the report
// walk decoding every field.

#include "codec/decode.hpp"
#include "base/guard.hpp"
#include "report/walk.hpp"

namespace vorn_package {

std::expected<ProfileReport, PackageError> ProfileReport::read(std::span<const std::uint8_t> input) {
  return detail::guarded<detail::Result<ProfileReport>>([&] {
    return detail::decode_message<profile_capnp::Profile, ProfileReport>(
        input, [](auto root, auto& mode) { detail::walk_report_header(root, mode); },
        [](auto root, auto& mode, ProfileReport& report) { detail::walk_report(root, mode, report); });
  });
}

}  // namespace vorn_package
