// PackageView: open() checks with the reader's walk; the rules run on the
// view itself.

#include <vorn_package/views.hpp>

#include "package_walk.hpp"
#include "profile_synthesis.hpp"
#include "tile_image.hpp"
#include "validation.hpp"
#include "view_state.hpp"

namespace vorn_package {

namespace app = application_capnp;

// Every field is checked with the reader's walk before the view is made, so later accessors run on
// bytes that passed that walk. guarded turns a raised failure into the returned error.
std::expected<PackageView, PackageError> PackageView::open(std::span<const std::uint8_t> bytes) {
  return detail::guarded<PackageView>([&] {
    auto [state, root] = detail::checked<app::Application>(bytes, [](auto root, detail::Check& mode) {
      detail::walk_header(root, mode);
      // The scratch record only receives the walk's output and is dropped when the lambda returns.
      Application scratch;
      detail::walk_application(root, mode, scratch);
    });
    return PackageView(std::move(state), root);
  });
}

PackageView::PackageView(std::unique_ptr<detail::ViewState> state, capnp::AnyStruct::Reader root) noexcept
    : state_(std::move(state)), root_(root) {}
PackageView::PackageView(PackageView&&) noexcept = default;
PackageView& PackageView::operator=(PackageView&&) noexcept = default;
PackageView::~PackageView() = default;

// The rules run over the view through check_application, without decoding an Application. An error
// the check returns and an error raised during it both end up in the result.
std::expected<void, PackageError> PackageView::validate() const {
  return detail::guarded_expected<detail::Result>([&] { return detail::check_application(*this); });
}

// The physical tile number and ReadAhead::Yes go to build_image. Its expected result, error
// included, is passed on.
std::expected<std::vector<std::uint8_t>, PackageError> PackageView::tile_image(std::uint32_t physical_tile) const {
  return detail::guarded_expected<std::expected<std::vector<std::uint8_t>, PackageError>>(
      [&] { return detail::build_image(*this, physical_tile, detail::ReadAhead::Yes); });
}

// runtime_output and clock_hz go unchanged to synthesize, which works from this view.
std::expected<ProfileReport, PackageError> PackageView::profile_report(std::span<const std::uint8_t> runtime_output,
                                                                       std::uint64_t clock_hz) const {
  return detail::guarded_expected<std::expected<ProfileReport, PackageError>>(
      [&] { return detail::synthesize(*this, runtime_output, clock_hz); });
}

// The checked message is decoded again into a fresh record, under a budget built from the state's
// input_bytes. The header is not walked again.
std::expected<Application, PackageError> PackageView::to_application() const {
  return detail::guarded<Application>([&] {
    detail::Budget budget(state_->input_bytes);
    detail::Decode mode{budget};
    Application application;
    detail::walk_application(root_.as<app::Application>(), mode, application);
    return application;
  });
}

std::string_view PackageView::compiler_version() const noexcept {
  // A Cap'n Proto Text reader points into the message memory, so the returned string_view copies
  // nothing. It is only usable while that memory exists.
  auto t = root_.as<app::Application>().getCompilerVersion();
  return {t.begin(), t.size()};
}
// Each list accessor wraps the generated reader directly, with no catch. Because the functions are
// noexcept, an exception from a getter here would call std::terminate. open() has already walked
// each of these fields.
TileViews PackageView::tiles() const noexcept { return TileViews(root_.as<app::Application>().getTiles()); }
BindingViews PackageView::inputs() const noexcept { return BindingViews(root_.as<app::Application>().getInputs()); }
BindingViews PackageView::outputs() const noexcept { return BindingViews(root_.as<app::Application>().getOutputs()); }
BindingViews PackageView::weights() const noexcept { return BindingViews(root_.as<app::Application>().getWeights()); }
HostExchangeView PackageView::host_exchange() const noexcept {
  return HostExchangeView(root_.as<app::Application>().getHostExchange());
}
EntryPointViews PackageView::entry_points() const noexcept {
  return EntryPointViews(root_.as<app::Application>().getEntryPoints());
}
DeviceConfigWriteViews PackageView::device_config_writes() const noexcept {
  return DeviceConfigWriteViews(root_.as<app::Application>().getDeviceConfigWrites());
}
TileProfilePlanViews PackageView::profile_tiles() const noexcept {
  return TileProfilePlanViews(root_.as<app::Application>().getProfileTiles());
}
DebugSymbolViews PackageView::debug_symbols() const noexcept {
  return DebugSymbolViews(root_.as<app::Application>().getDebugSymbols());
}
DebugRegionViews PackageView::debug_regions() const noexcept {
  return DebugRegionViews(root_.as<app::Application>().getDebugRegions());
}
std::span<const std::uint8_t> PackageView::message_bytes() const noexcept { return state_->bytes(); }

}  // namespace vorn_package
