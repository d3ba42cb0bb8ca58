// The views of a step, its metadata and its exchange activities, in a
// package's plan or in a report's sample. They read through the package
// schema's structures; the report schema lays them out identically.

#include <vorn_package/views.hpp>

#include <vorn_package/application.capnp.h>

#include "codec/view_state.hpp"

namespace vorn_package {

namespace app = application_capnp;

// Text getters can throw from Cap'n Proto, so the lookup runs inside read_behind with the view's
// reader rather than bare in this noexcept function.
std::string_view ProfileMetadataView::name() const noexcept {
  return detail::read_behind(reader_, [&] { return detail::text_of(reader_.as<app::ProfileMetadata>().getName()); });
}
std::string_view ProfileMetadataView::value() const noexcept {
  return detail::read_behind(reader_, [&] { return detail::text_of(reader_.as<app::ProfileMetadata>().getValue()); });
}
ProfileMetadata ProfileMetadataView::to_record() const {
  // The record comes from the same walk_metadata the owned reader runs, so its fields and checks
  // match a reader's decode.
  return detail::decode_checked<ProfileMetadata>(reader_.as<app::ProfileMetadata>(), detail::walk_metadata);
}

ProfileExchangeActivityKind ProfileExchangeActivityView::kind() const noexcept {
  // The raw 16-bit value is passed with the count of known enumerants, the bound past which the
  // walk's enumerant() refuses a value.
  return detail::enumerant_of<ProfileExchangeActivityKind>(
      reader_, static_cast<std::uint16_t>(reader_.as<app::ProfileExchangeActivity>().getKind()), kActivityKindCount);
}
std::uint32_t ProfileExchangeActivityView::start_cycle() const noexcept {
  // Numeric fields are read straight from the data section, and Cap'n Proto does not throw on
  // those reads, so no wrapper is used.
  return reader_.as<app::ProfileExchangeActivity>().getStartCycle();
}
std::uint32_t ProfileExchangeActivityView::end_cycle() const noexcept {
  return reader_.as<app::ProfileExchangeActivity>().getEndCycle();
}
ProfileExchangeActivity ProfileExchangeActivityView::to_record() const {
  return detail::decode_checked<ProfileExchangeActivity>(reader_.as<app::ProfileExchangeActivity>(), detail::walk_activity);
}

std::uint32_t ProfileStepView::local_index() const noexcept { return reader_.as<app::ProfileStepPlan>().getLocalIndex(); }
std::uint32_t ProfileStepView::phase() const noexcept { return reader_.as<app::ProfileStepPlan>().getPhase(); }
std::uint32_t ProfileStepView::epoch() const noexcept { return reader_.as<app::ProfileStepPlan>().getEpoch(); }
std::string_view ProfileStepView::operation() const noexcept {
  return detail::read_behind(reader_,
                             [&] { return detail::text_of(reader_.as<app::ProfileStepPlan>().getOperation()); });
}
ProfileStepKind ProfileStepView::kind() const noexcept {
  return detail::enumerant_of<ProfileStepKind>(
      reader_, static_cast<std::uint16_t>(reader_.as<app::ProfileStepPlan>().getKind()), kStepKindCount);
}
std::string_view ProfileStepView::kernel() const noexcept {
  return detail::read_behind(reader_, [&] { return detail::text_of(reader_.as<app::ProfileStepPlan>().getKernel()); });
}
ProfileMetadataViews ProfileStepView::metadata() const noexcept {
  // The list getter is passed as a lambda, together with the view's reader and key(), so read_list
  // runs the getter itself instead of receiving an already-fetched list.
  return detail::read_list<ProfileMetadataViews>(reader_, key(), [&] { return reader_.as<app::ProfileStepPlan>().getMetadata(); });
}
ProfileExchangeActivityViews ProfileStepView::exchange_activities() const noexcept {
  return detail::read_list<ProfileExchangeActivityViews>(reader_, key(), [&] { return reader_.as<app::ProfileStepPlan>().getExchangeActivities(); });
}
std::uint32_t ProfileStepView::exchange_event_cycles() const noexcept {
  return reader_.as<app::ProfileStepPlan>().getExchangeEventCycles();
}
ProfileStep ProfileStepView::to_record() const {
  // walk_step is a function template, so it must be named with its mode and reader type to be
  // passed as a value. The metadata and activity walks are generic lambdas and need no such
  // arguments.
  return detail::decode_checked<ProfileStep>(reader_.as<app::ProfileStepPlan>(),
                             detail::walk_step<detail::Decode, app::ProfileStepPlan::Reader>);
}

}  // namespace vorn_package
