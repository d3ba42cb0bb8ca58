// ProfileReport -> report bytes: the report walked twice (plan, build)
// straight into the caller's vector.

#include "report/writer.hpp"

#include "base/guard.hpp"

namespace vorn_package {
namespace detail {

std::vector<std::uint32_t> plan_report(const ProfileReport& report) {
  Plan plan;
  write_report(plan, report);
  return plan.sizes();
}

void build_report(capnp::MessageBuilder& message, const ProfileReport& report) {
  Build build(message);
  write_report(build, report);
}

}  // namespace detail

std::expected<void, PackageError> ProfileReport::write(std::vector<std::uint8_t>& output) const {
  return detail::guarded<detail::Result<>>([&] {
    detail::write_message(output, detail::plan_report(*this),
                          [this](capnp::MessageBuilder& message) { detail::build_report(message, *this); });
  });
}

}  // namespace vorn_package
