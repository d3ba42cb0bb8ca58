// Application -> package bytes: validation, then the package walked twice
// (plan, build) straight into the caller's vector.

#include "package/writer.hpp"

#include <vorn_package/log.hpp>

#include "base/guard.hpp"

namespace vorn_package {
namespace detail {

// The writer walk runs with Plan, and the segment sizes it collects are returned.
std::vector<std::uint32_t> plan_package(const Application& app) {
  Plan plan;
  write_application(plan, app, RecordParts{app});
  return plan.sizes();
}

// The same walk runs with Build into the given message. Both passes use write_application with a
// RecordParts over one app, so they reach the same objects in the same order.
void build_package(capnp::MessageBuilder& message, const Application& app) {
  Build build(message);
  write_application(build, app, RecordParts{app});
}

}  // namespace detail

std::expected<void, PackageError> Application::write(std::vector<std::uint8_t>& output) const {
  // Validation runs first and its error is returned unchanged, outside guarded.
  if (auto valid = validate(); !valid) return valid;
  return detail::guarded<detail::Result<>>([&] {
    const std::vector<std::uint32_t> segments = detail::plan_package(*this);
    if (log::enabled(log::Level::Info)) {
      const log::Field fields[] = {{"tiles", std::uint64_t{tiles.size()}}};
      log::emit(log::Level::Info, "writing application package", fields);
    }
    // write_message receives the planned segment sizes and a callback that builds the message into
    // them. The bytes land in the caller's vector.
    detail::write_message(output, segments,
                          [this](capnp::MessageBuilder& message) { detail::build_package(message, *this); });
    log::emit(log::Level::Info, "application package written");
  });
}

}  // namespace vorn_package
