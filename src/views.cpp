// The record views: each accessor reads its field through the generated
// reader of its structure, and to_record() decodes with the reader's own
// walk. A view is only made by PackageView or ProfileReportView, whose open()
// has checked every pointer, text and enumerant beneath it, so no accessor
// can fail.

#include <vorn_package/views.hpp>

#include "binding_size.hpp"
#include "package_walk.hpp"
#include "report_walk.hpp"

namespace vorn_package {
namespace {

namespace app = application_capnp;
namespace report = profile_capnp;

// The view points into the message's bytes with an explicit length, so an inner NUL does not cut
// it short. It stays usable only while the message bytes live.
std::string_view text(capnp::Text::Reader t) noexcept { return {t.begin(), t.size()}; }

// Decodes one checked structure: nothing can fail but memory, and the caller
// asked for this record, so no budget applies.
template <class Record, class Reader, class Walk>
Record decode(Reader reader, Walk walk) {
  // Since the limit is SIZE_MAX, the budget cannot refuse anything. Memory is the only way this
  // decode can fail.
  detail::Budget unlimited(SIZE_MAX);
  detail::Decode mode{unlimited};
  // The record is value-initialised before the walk fills its fields.
  Record record{};
  walk(reader, mode, record);
  return record;
}

}  // namespace

// Each accessor reads one field of the checked Segment. None copies anything or has an error path.
std::uint32_t SegmentView::address() const noexcept { return reader_.as<app::Segment>().getAddress(); }
std::uint32_t SegmentView::memory_size() const noexcept { return reader_.as<app::Segment>().getMemorySize(); }
// The span points into the message bytes without copying, so it lives only as long as the view's
// message.
std::span<const std::uint8_t> SegmentView::data() const noexcept {
  auto d = reader_.as<app::Segment>().getData();
  return {d.begin(), d.size()};
}
std::uint32_t SegmentView::flags() const noexcept { return reader_.as<app::Segment>().getFlags(); }
// Unlike data(), the record comes through walk_segment's decode and does not point into the
// message.
Segment SegmentView::to_record() const {
  return decode<Segment>(reader_.as<app::Segment>(), detail::walk_segment<detail::Decode>);
}

// Field reads from the TileImage structure, each a direct getter call.
std::uint32_t TileView::physical_tile() const noexcept { return reader_.as<app::TileImage>().getPhysicalTile(); }
std::uint32_t TileView::entry_point() const noexcept { return reader_.as<app::TileImage>().getEntryPoint(); }
std::uint32_t TileView::command_address() const noexcept { return reader_.as<app::TileImage>().getCommandAddress(); }
std::uint32_t TileView::diagnostic_address() const noexcept {
  return reader_.as<app::TileImage>().getDiagnosticAddress();
}
// The segment list is wrapped as it stands; each element is read only when it is reached.
SegmentViews TileView::segments() const noexcept { return SegmentViews(reader_.as<app::TileImage>().getSegments()); }
// Decodes the whole tile, including every segment, through walk_tile.
TileImage TileView::to_record() const {
  return decode<TileImage>(reader_.as<app::TileImage>(), detail::walk_tile<detail::Decode>);
}

// Tile, tile address, file offset and size of one slice; binding_size below folds file_offset and
// size together.
std::uint32_t RegionSliceView::tile() const noexcept { return reader_.as<app::RegionSlice>().getTile(); }
std::uint32_t RegionSliceView::tile_address() const noexcept { return reader_.as<app::RegionSlice>().getTileAddress(); }
std::uint64_t RegionSliceView::file_offset() const noexcept { return reader_.as<app::RegionSlice>().getFileOffset(); }
std::uint64_t RegionSliceView::size() const noexcept { return reader_.as<app::RegionSlice>().getSize(); }
// Copies the slice through walk_region_slice in decode mode.
RegionSlice RegionSliceView::to_record() const {
  return decode<RegionSlice>(reader_.as<app::RegionSlice>(), detail::walk_region_slice<detail::Decode>);
}

// Name and dtype point into the message through text(); they are not copied.
std::string_view BindingView::name() const noexcept { return text(reader_.as<app::Binding>().getName()); }
std::string_view BindingView::dtype() const noexcept { return text(reader_.as<app::Binding>().getDtype()); }
U32Views BindingView::shape() const noexcept { return U32Views(reader_.as<app::Binding>().getShape()); }
// The same list that binding_size passes to slices_extent.
RegionSliceViews BindingView::slices() const noexcept {
  return RegionSliceViews(reader_.as<app::Binding>().getSlices());
}
// The record copies the name, dtype, shape and every slice through walk_binding.
Binding BindingView::to_record() const {
  return decode<Binding>(reader_.as<app::Binding>(), detail::walk_binding<detail::Decode>);
}

// Name, command and external sync count, each read straight from the EntryPoint structure.
std::string_view EntryPointView::name() const noexcept { return text(reader_.as<app::EntryPoint>().getName()); }
std::uint32_t EntryPointView::command() const noexcept { return reader_.as<app::EntryPoint>().getCommand(); }
std::uint32_t EntryPointView::external_syncs() const noexcept {
  return reader_.as<app::EntryPoint>().getExternalSyncs();
}
EntryPoint EntryPointView::to_record() const {
  return decode<EntryPoint>(reader_.as<app::EntryPoint>(), detail::walk_entry_point<detail::Decode>);
}

// One offset and value pair, both plain 32-bit fields.
std::uint32_t DeviceConfigWriteView::offset() const noexcept { return reader_.as<app::DeviceConfigWrite>().getOffset(); }
std::uint32_t DeviceConfigWriteView::value() const noexcept { return reader_.as<app::DeviceConfigWrite>().getValue(); }
DeviceConfigWrite DeviceConfigWriteView::to_record() const {
  return decode<DeviceConfigWrite>(reader_.as<app::DeviceConfigWrite>(), detail::walk_config_write<detail::Decode>);
}

// Name as a view into the message, and address as a number.
std::string_view DebugSymbolView::name() const noexcept { return text(reader_.as<app::DebugSymbol>().getName()); }
std::uint32_t DebugSymbolView::address() const noexcept { return reader_.as<app::DebugSymbol>().getAddress(); }
DebugSymbol DebugSymbolView::to_record() const {
  return decode<DebugSymbol>(reader_.as<app::DebugSymbol>(), detail::walk_debug_symbol<detail::Decode>);
}

// Tile, address, size and name of one debug region.
std::uint32_t DebugRegionView::physical_tile() const noexcept {
  return reader_.as<app::DebugRegion>().getPhysicalTile();
}
std::uint32_t DebugRegionView::address() const noexcept { return reader_.as<app::DebugRegion>().getAddress(); }
std::uint32_t DebugRegionView::size() const noexcept { return reader_.as<app::DebugRegion>().getSize(); }
std::string_view DebugRegionView::name() const noexcept { return text(reader_.as<app::DebugRegion>().getName()); }
DebugRegion DebugRegionView::to_record() const {
  return decode<DebugRegion>(reader_.as<app::DebugRegion>(), detail::walk_debug_region<detail::Decode>);
}

// The index and size of one host page.
std::uint32_t HostPageView::index() const noexcept { return reader_.as<app::HostPage>().getIndex(); }
std::uint64_t HostPageView::size() const noexcept { return reader_.as<app::HostPage>().getSize(); }
HostPage HostPageView::to_record() const {
  return decode<HostPage>(reader_.as<app::HostPage>(), detail::walk_host_page<detail::Decode>);
}

// A page index, a page offset, a file offset and a size, each returned as stored.
std::uint32_t HostSliceView::page() const noexcept { return reader_.as<app::HostSlice>().getPage(); }
std::uint64_t HostSliceView::page_offset() const noexcept { return reader_.as<app::HostSlice>().getPageOffset(); }
std::uint64_t HostSliceView::file_offset() const noexcept { return reader_.as<app::HostSlice>().getFileOffset(); }
std::uint64_t HostSliceView::size() const noexcept { return reader_.as<app::HostSlice>().getSize(); }
HostSlice HostSliceView::to_record() const {
  return decode<HostSlice>(reader_.as<app::HostSlice>(), detail::walk_host_slice<detail::Decode>);
}

// The slice lists and the batch-end lists are wrapped without copying; to_record below decodes
// them all.
std::string_view HostCallView::name() const noexcept { return text(reader_.as<app::HostCall>().getName()); }
std::uint32_t HostCallView::command() const noexcept { return reader_.as<app::HostCall>().getCommand(); }
std::uint32_t HostCallView::phases() const noexcept { return reader_.as<app::HostCall>().getPhases(); }
HostSliceViews HostCallView::inputs() const noexcept { return HostSliceViews(reader_.as<app::HostCall>().getInputs()); }
HostSliceViews HostCallView::outputs() const noexcept {
  return HostSliceViews(reader_.as<app::HostCall>().getOutputs());
}
std::uint32_t HostCallView::invocations() const noexcept { return reader_.as<app::HostCall>().getInvocations(); }
U32Views HostCallView::input_batch_ends() const noexcept {
  return U32Views(reader_.as<app::HostCall>().getInputBatchEnds());
}
U32Views HostCallView::output_batch_ends() const noexcept {
  return U32Views(reader_.as<app::HostCall>().getOutputBatchEnds());
}
// walk_host_call decodes the call together with its nested input and output slices.
HostCall HostCallView::to_record() const {
  return decode<HostCall>(reader_.as<app::HostCall>(), detail::walk_host_call<detail::Decode>);
}

// The startup mark, the command page and the command offset, then three wrapped lists.
std::uint32_t HostExchangeView::startup_mark() const noexcept { return reader_.as<app::HostExchange>().getStartupMark(); }
std::uint32_t HostExchangeView::command_page() const noexcept { return reader_.as<app::HostExchange>().getCommandPage(); }
std::uint64_t HostExchangeView::command_offset() const noexcept {
  return reader_.as<app::HostExchange>().getCommandOffset();
}
HostPageViews HostExchangeView::pages() const noexcept { return HostPageViews(reader_.as<app::HostExchange>().getPages()); }
U32Views HostExchangeView::attach_order() const noexcept {
  return U32Views(reader_.as<app::HostExchange>().getAttachOrder());
}
HostCallViews HostExchangeView::calls() const noexcept { return HostCallViews(reader_.as<app::HostExchange>().getCalls()); }
// Decodes the whole exchange, including its pages, calls and attach order.
HostExchange HostExchangeView::to_record() const {
  return decode<HostExchange>(reader_.as<app::HostExchange>(), detail::walk_host_exchange<detail::Decode>);
}

// Metadata, activities and steps are read through the package schema's
// structures; the report schema lays them out identically.
std::string_view ProfileMetadataView::name() const noexcept { return text(reader_.as<app::ProfileMetadata>().getName()); }
// Like name(), the value points into the message.
std::string_view ProfileMetadataView::value() const noexcept {
  return text(reader_.as<app::ProfileMetadata>().getValue());
}
ProfileMetadata ProfileMetadataView::to_record() const {
  return decode<ProfileMetadata>(reader_.as<app::ProfileMetadata>(), detail::walk_metadata);
}

// The cast is reached only for enumerants that open has already checked.
ProfileExchangeActivityKind ProfileExchangeActivityView::kind() const noexcept {
  return static_cast<ProfileExchangeActivityKind>(reader_.as<app::ProfileExchangeActivity>().getKind());
}
std::uint32_t ProfileExchangeActivityView::start_cycle() const noexcept {
  return reader_.as<app::ProfileExchangeActivity>().getStartCycle();
}
std::uint32_t ProfileExchangeActivityView::end_cycle() const noexcept {
  return reader_.as<app::ProfileExchangeActivity>().getEndCycle();
}
ProfileExchangeActivity ProfileExchangeActivityView::to_record() const {
  return decode<ProfileExchangeActivity>(reader_.as<app::ProfileExchangeActivity>(), detail::walk_activity);
}

// These getters also serve the steps of report samples, since CycleSampleView::step hands its
// reader to this view.
std::uint32_t ProfileStepView::local_index() const noexcept { return reader_.as<app::ProfileStepPlan>().getLocalIndex(); }
std::uint32_t ProfileStepView::phase() const noexcept { return reader_.as<app::ProfileStepPlan>().getPhase(); }
std::uint32_t ProfileStepView::epoch() const noexcept { return reader_.as<app::ProfileStepPlan>().getEpoch(); }
std::string_view ProfileStepView::operation() const noexcept {
  return text(reader_.as<app::ProfileStepPlan>().getOperation());
}
ProfileStepKind ProfileStepView::kind() const noexcept {
  return static_cast<ProfileStepKind>(reader_.as<app::ProfileStepPlan>().getKind());
}
std::string_view ProfileStepView::kernel() const noexcept { return text(reader_.as<app::ProfileStepPlan>().getKernel()); }
ProfileMetadataViews ProfileStepView::metadata() const noexcept {
  return ProfileMetadataViews(reader_.as<app::ProfileStepPlan>().getMetadata());
}
ProfileExchangeActivityViews ProfileStepView::exchange_activities() const noexcept {
  return ProfileExchangeActivityViews(reader_.as<app::ProfileStepPlan>().getExchangeActivities());
}
std::uint32_t ProfileStepView::exchange_event_cycles() const noexcept {
  return reader_.as<app::ProfileStepPlan>().getExchangeEventCycles();
}
ProfileStep ProfileStepView::to_record() const {
  // walk_step is named with the package reader type because that is the structure the reader is
  // read as here.
  return decode<ProfileStep>(reader_.as<app::ProfileStepPlan>(),
                             detail::walk_step<detail::Decode, app::ProfileStepPlan::Reader>);
}

std::uint32_t TileProfilePlanView::physical_tile() const noexcept {
  return reader_.as<app::TileProfilePlan>().getPhysicalTile();
}
// The plan's steps, wrapped as ProfileStepViews over the package schema.
ProfileStepViews TileProfilePlanView::steps() const noexcept {
  return ProfileStepViews(reader_.as<app::TileProfilePlan>().getSteps());
}
TileProfilePlan TileProfilePlanView::to_record() const {
  return decode<TileProfilePlan>(reader_.as<app::TileProfilePlan>(), detail::walk_plan<detail::Decode>);
}

// The report's step reader is passed on to ProfileStepView, which reads it through the package
// schema's step structure.
ProfileStepView CycleSampleView::step() const noexcept {
  return ProfileStepView(reader_.as<report::CycleSample>().getStep());
}
std::uint32_t CycleSampleView::start_cycle() const noexcept { return reader_.as<report::CycleSample>().getStartCycle(); }
std::uint32_t CycleSampleView::end_cycle() const noexcept { return reader_.as<report::CycleSample>().getEndCycle(); }
// Uses the same walk_sample as ProfileReport::read, with the unlimited budget of decode.
CycleSample CycleSampleView::to_record() const {
  return decode<CycleSample>(reader_.as<report::CycleSample>(), detail::walk_sample<detail::Decode>);
}

std::uint32_t TileProfileView::physical_tile() const noexcept {
  return reader_.as<report::TileProfile>().getPhysicalTile();
}
// Unlike the element views, this list is wrapped without a key.
CycleSampleViews TileProfileView::samples() const noexcept {
  return CycleSampleViews(reader_.as<report::TileProfile>().getSamples());
}
TileProfile TileProfileView::to_record() const {
  return decode<TileProfile>(reader_.as<report::TileProfile>(), detail::walk_tile_profile<detail::Decode>);
}

// The largest file_offset + size over the binding's slices, saturating at UINT64_MAX, or 0 with no
// slices. For example, slices (0, 16) and (32, 8) give 40.
std::uint64_t binding_size(const BindingView& binding) noexcept { return detail::slices_extent(binding.slices()); }

}  // namespace vorn_package
