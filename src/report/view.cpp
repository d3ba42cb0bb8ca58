// ProfileReportView: open() checks with the report reader's walk.

#include <vorn_package/views.hpp>

#include "base/guard.hpp"
#include "codec/view_state.hpp"
#include "report/walk.hpp"

namespace vorn_package {

namespace report = profile_capnp;

// Frames the bytes and walks the whole report once in check mode. The view keeps only the state
// and the root, and its accessors later read what this walk has already checked.
std::expected<ProfileReportView, PackageError> ProfileReportView::open(std::span<const std::uint8_t> bytes) {
  return detail::guarded<detail::Result<ProfileReportView>>([&] {
    auto [state, root] = detail::checked<report::Profile>(bytes, [](auto root, detail::Check& mode) {
      detail::walk_report_header(root, mode);
      // walk_report takes a record in every mode; what it leaves in scratch is dropped once the
      // check ends.
      ProfileReport scratch;
      detail::walk_report(root, mode, scratch);
    });
    return ProfileReportView(std::move(state), root);
  });
}

ProfileReportView::ProfileReportView(std::unique_ptr<detail::ViewState> state, capnp::AnyStruct::Reader root) noexcept
    : state_(std::move(state)), root_(root) {}
ProfileReportView::ProfileReportView(ProfileReportView&&) noexcept = default;
ProfileReportView& ProfileReportView::operator=(ProfileReportView&&) noexcept = default;
ProfileReportView::~ProfileReportView() = default;

// The new state is built from this one's with the Borrowed tag. root_of_checked finds the root
// again over the same bytes, so the returned view reads through its own message reader.
std::expected<ProfileReportView, PackageError> ProfileReportView::another_reader() const {
  return detail::guarded<detail::Result<ProfileReportView>>([&] {
    auto state = std::make_unique<detail::ViewState>(*state_, detail::ViewState::Borrowed{});
    const capnp::AnyStruct::Reader root = detail::root_of_checked(state->message, state_->bytes().data());
    return ProfileReportView(std::move(state), root);
  });
}

// Read straight from the root; the version was held in range by walk_report_header during open.
std::uint32_t ProfileReportView::schema_version() const noexcept { return root_.as<report::Profile>().getSchemaVersion(); }
std::uint64_t ProfileReportView::clock_hz() const noexcept { return root_.as<report::Profile>().getClockHz(); }
TileProfileViews ProfileReportView::tiles() const noexcept {
  return detail::read_list<TileProfileViews>(root_, ViewKey{}, [&] { return root_.as<report::Profile>().getTiles(); });
}

// The budget comes from the original input length, so this decode gets the same limit a
// ProfileReport::read of those bytes would. The header is not checked again here.
std::expected<ProfileReport, PackageError> ProfileReportView::to_report() const {
  return detail::guarded<detail::Result<ProfileReport>>([&] {
    detail::Budget budget(state_->input_bytes);
    detail::Decode mode{budget};
    ProfileReport report;
    detail::walk_report(root_.as<report::Profile>(), mode, report);
    return report;
  });
}

// Returns the framed words, which may be the aligned copy rather than the caller's input; readers
// made later from these bytes see the same checked message.
std::span<const std::uint8_t> ProfileReportView::message_bytes() const noexcept { return state_->bytes(); }

}  // namespace vorn_package
