// Package bytes -> Application: framing, root, header check, the package
// walk decoding every field, validation, in that order.

#include <vorn_package/log.hpp>

#include "codec/decode.hpp"
#include "base/guard.hpp"
#include "package/walk.hpp"

namespace vorn_package {

// The header is checked first and then the application decoded, all under guarded; a decode error
// returns before validation or the summary log.
std::expected<Application, PackageError> Application::read(std::span<const std::uint8_t> input) {
  log::emit(log::Level::Info, "reading application package");
  auto app = detail::guarded<detail::Result<Application>>([&] {
    return detail::decode_message<application_capnp::Application, Application>(
        input, [](auto root, auto& mode) { detail::walk_header(root, mode); },
        [](auto root, auto& mode, Application& app) { detail::walk_application(root, mode, app); });
  });
  if (!app) return app;
  // Validation runs on the decoded record, so a package that decodes but breaks a rule still fails
  // and nothing is returned.
  if (auto valid = app->validate(); !valid) return std::unexpected(std::move(valid.error()));
  // The fields are built only when Info logging is enabled.
  if (log::enabled(log::Level::Info)) {
    const log::Field fields[] = {{"tiles", std::uint64_t{app->tiles.size()}},
                                 {"compiler", std::string_view(app->compiler_version)}};
    log::emit(log::Level::Info, "application package read", fields);
  }
  return app;
}

}  // namespace vorn_package
