// PackageView: open() checks with the reader's walk. The operations on a
// view (validate, tile_image, profile_report) live with the operations,
// which are written once over records and views.

#include <vorn_package/views.hpp>

#include "base/guard.hpp"
#include "codec/view_state.hpp"
#include "package/walk.hpp"

namespace vorn_package {

namespace app = application_capnp;

// open() runs the full reader walk in check mode before any PackageView exists, so a view is
// returned only for bytes whose header and every later field passed. A failure raised anywhere in
// the walk is turned into the returned PackageError by guarded instead of escaping.
std::expected<PackageView, PackageError> PackageView::open(std::span<const std::uint8_t> bytes) {
  return detail::guarded<detail::Result<PackageView>>([&] {
    // checked turns the bytes into the view state and gives back the root reader next to it. The
    // lambda is the check it applies to that root.
    auto [state, root] = detail::checked<app::Application>(bytes, [](auto root, detail::Check& mode) {
      detail::walk_header(root, mode);
      // walk_application needs a record to fill, so the check walks into a scratch Application
      // that is dropped when the lambda returns. Only whether the walk passes matters here.
      Application scratch;
      detail::walk_application(root, mode, scratch);
    });
    // state and root come from the same checked call and stay side by side in the view. The move
    // members below are defaulted, so a moved view carries both together.
    return PackageView(std::move(state), root);
  });
}

PackageView::PackageView(std::unique_ptr<detail::ViewState> state, capnp::AnyStruct::Reader root) noexcept
    : state_(std::move(state)), root_(root) {}
PackageView::PackageView(PackageView&&) noexcept = default;
PackageView& PackageView::operator=(PackageView&&) noexcept = default;
PackageView::~PackageView() = default;

// Decodes the already checked message a second time, this time into a real record. The budget is
// sized from the input_bytes kept in the view state.
std::expected<Application, PackageError> PackageView::to_application() const {
  return detail::guarded<detail::Result<Application>>([&] {
    detail::Budget budget(state_->input_bytes);
    detail::Decode mode{budget};
    Application application;
    // Only walk_application runs here. The header was checked by open(), so it is not walked
    // again.
    detail::walk_application(root_.as<app::Application>(), mode, application);
    return application;
  });
}

// Each accessor wraps its generated getter in read_behind or read_list with root_. The list
// accessors also pass a ViewKey. Because these functions are noexcept, an exception that left
// those helpers would call std::terminate.
std::string_view PackageView::compiler_version() const noexcept {
  return detail::read_behind(root_, [&] { return detail::text_of(root_.as<app::Application>().getCompilerVersion()); });
}
TileViews PackageView::tiles() const noexcept {
  return detail::read_list<TileViews>(root_, ViewKey{}, [&] { return root_.as<app::Application>().getTiles(); });
}
BindingViews PackageView::inputs() const noexcept {
  return detail::read_list<BindingViews>(root_, ViewKey{}, [&] { return root_.as<app::Application>().getInputs(); });
}
BindingViews PackageView::outputs() const noexcept {
  return detail::read_list<BindingViews>(root_, ViewKey{}, [&] { return root_.as<app::Application>().getOutputs(); });
}
BindingViews PackageView::weights() const noexcept {
  return detail::read_list<BindingViews>(root_, ViewKey{}, [&] { return root_.as<app::Application>().getWeights(); });
}
HostExchangeView PackageView::host_exchange() const noexcept {
  return detail::read_behind(
      root_, [&] { return HostExchangeView(ViewKey{}, root_.as<app::Application>().getHostExchange()); });
}
EntryPointViews PackageView::entry_points() const noexcept {
  return detail::read_list<EntryPointViews>(root_, ViewKey{}, [&] { return root_.as<app::Application>().getEntryPoints(); });
}
DeviceConfigWriteViews PackageView::device_config_writes() const noexcept {
  return detail::read_list<DeviceConfigWriteViews>(root_, ViewKey{}, [&] { return root_.as<app::Application>().getDeviceConfigWrites(); });
}
TileProfilePlanViews PackageView::profile_tiles() const noexcept {
  return detail::read_list<TileProfilePlanViews>(root_, ViewKey{}, [&] { return root_.as<app::Application>().getProfileTiles(); });
}
DebugSymbolViews PackageView::debug_symbols() const noexcept {
  return detail::read_list<DebugSymbolViews>(root_, ViewKey{}, [&] { return root_.as<app::Application>().getDebugSymbols(); });
}
DebugRegionViews PackageView::debug_regions() const noexcept {
  return detail::read_list<DebugRegionViews>(root_, ViewKey{}, [&] { return root_.as<app::Application>().getDebugRegions(); });
}
std::span<const std::uint8_t> PackageView::message_bytes() const noexcept { return state_->bytes(); }

}  // namespace vorn_package
