// Package bytes -> Application: framing, root, header check, record decoders,
// validation, in that order. Cap'n Proto raises its errors lazily from the
// getters, so the whole decode runs under one catch boundary (guarded).

#include "package_codec.hpp"
#include "package_walk.hpp"

namespace vorn_package {
namespace detail {

namespace {

Application decode(std::span<const std::uint8_t> input) {
  Budget budget(input.size());
  Framed framed = frame_message(input, budget);
  capnp::FlatArrayMessageReader message(framed.words, capnp_reader_options());
  auto root = message.getRoot<schema::Application>();
  Decode mode{budget};
  walk_header(root, mode);
  Application app;
  walk_application(root, mode, app);
  return app;
}

}  // namespace
}  // namespace detail

std::expected<Application, PackageError> Application::read(std::span<const std::uint8_t> input) {
  log::emit(log::Level::Info, "reading application package");
  auto app = detail::guarded<Application>([&] { return detail::decode(input); });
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
