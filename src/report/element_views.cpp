// The element views of a profile report, checked by ProfileReportView::open.

#include <vorn_package/views.hpp>

#include "codec/view_state.hpp"
#include "report/walk.hpp"

namespace vorn_package {

namespace report = profile_capnp;

// The step view is made inside detail::read_behind and carries this sample view's key.
ProfileStepView CycleSampleView::step() const noexcept {
  return detail::read_behind(reader_,
                             [&] { return ProfileStepView(key(), reader_.as<report::CycleSample>().getStep()); });
}
std::uint32_t CycleSampleView::start_cycle() const noexcept { return reader_.as<report::CycleSample>().getStartCycle(); }
std::uint32_t CycleSampleView::end_cycle() const noexcept { return reader_.as<report::CycleSample>().getEndCycle(); }
CycleSample CycleSampleView::to_record() const {
  // Decodes through decode_checked with walk_sample, the same walk ProfileReport::read uses for
  // each sample.
  return detail::decode_checked<CycleSample>(reader_.as<report::CycleSample>(), detail::walk_sample<detail::Decode>);
}

std::uint32_t TileProfileView::physical_tile() const noexcept {
  return reader_.as<report::TileProfile>().getPhysicalTile();
}
CycleSampleViews TileProfileView::samples() const noexcept {
  // The sample list goes through read_list with this view's key, like the step above.
  return detail::read_list<CycleSampleViews>(reader_, key(), [&] { return reader_.as<report::TileProfile>().getSamples(); });
}
TileProfile TileProfileView::to_record() const {
  return detail::decode_checked<TileProfile>(reader_.as<report::TileProfile>(), detail::walk_tile_profile<detail::Decode>);
}

}  // namespace vorn_package
