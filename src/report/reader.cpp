// Report bytes -> ProfileReport: framing, root, version check, the report
// walk decoding every field, under one catch boundary.

#include <capnp/serialize.h>

#include <vorn_package/vorn_package.hpp>

#include "common/framing.hpp"
#include "common/guard.hpp"
#include "report/walk.hpp"

namespace vorn_package {
namespace {

ProfileReport decode(std::span<const std::uint8_t> input) {
  detail::Budget budget(input.size());
  detail::Framed framed = detail::frame_message(input, budget);
  capnp::FlatArrayMessageReader message(framed.words, capnp_reader_options());
  auto root = message.getRoot<profile_capnp::Profile>();
  detail::Decode mode{budget};
  detail::walk_report_header(root, mode);
  ProfileReport report;
  detail::walk_report(root, mode, report);
  return report;
}

}  // namespace

std::expected<ProfileReport, PackageError> ProfileReport::read(std::span<const std::uint8_t> input) {
  return detail::guarded<detail::Result<ProfileReport>>([&] { return decode(input); });
}

}  // namespace vorn_package
