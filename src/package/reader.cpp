// Package bytes -> Application: framing, root, header check, the package
// walk decoding every field, validation, in that order. Cap'n Proto raises
// its errors lazily from the getters, so the whole decode runs under one
// catch boundary (guarded).

#include <capnp/serialize.h>

#include <vorn_package/vorn_package.hpp>

#include "common/framing.hpp"
#include "common/guard.hpp"
#include "package/walk.hpp"

namespace vorn_package {
namespace {

Application decode(std::span<const std::uint8_t> input) {
  detail::Budget budget(input.size());
  detail::Framed framed = detail::frame_message(input, budget);
  capnp::FlatArrayMessageReader message(framed.words, capnp_reader_options());
  auto root = message.getRoot<application_capnp::Application>();
  detail::Decode mode{budget};
  detail::walk_header(root, mode);
  Application app;
  detail::walk_application(root, mode, app);
  return app;
}

}  // namespace

std::expected<Application, PackageError> Application::read(std::span<const std::uint8_t> input) {
  log::emit(log::Level::Info, "reading application package");
  auto app = detail::guarded<detail::Result<Application>>([&] { return decode(input); });
  if (!app) return app;
  if (auto valid = app->validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (log::enabled(log::Level::Info)) {
    const log::Field fields[] = {{"tiles", std::uint64_t{app->tiles.size()}},
                                 {"compiler", std::string_view(app->compiler_version)}};
    log::emit(log::Level::Info, "application package read", fields);
  }
  return app;
}

}  // namespace vorn_package
