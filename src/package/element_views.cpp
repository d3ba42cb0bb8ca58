// The element views of a package: each accessor reads its field through the
// generated reader of its structure, and to_record() decodes with the
// package walk's piece for it. Every view was checked by PackageView::open,
// so no accessor can fail.

#include <vorn_package/views.hpp>

#include "codec/view_state.hpp"
#include "package/walk.hpp"
#include "package/binding_size.hpp"

namespace vorn_package {

namespace app = application_capnp;

// Like every scalar accessor below, each call reads the field again through reader_ as the
// generated Segment reader; nothing here copies it into the view.
std::uint32_t SegmentView::address() const noexcept { return reader_.as<app::Segment>().getAddress(); }
std::uint32_t SegmentView::memory_size() const noexcept { return reader_.as<app::Segment>().getMemorySize(); }
// The span is built from the generated Data reader's begin and size, so it points at the message's
// bytes rather than a copy and lives only as long as they do.
std::span<const std::uint8_t> SegmentView::data() const noexcept {
  return detail::read_behind(reader_, [&] {
    auto d = reader_.as<app::Segment>().getData();
    return std::span<const std::uint8_t>(d.begin(), d.size());
  });
}
std::uint32_t SegmentView::flags() const noexcept { return reader_.as<app::Segment>().getFlags(); }
// Unlike the accessors, which hand out pieces of the view, to_record decodes the whole element
// through the package walk in Decode mode, wrapped by decode_checked, and returns a record by
// value; every to_record below works this way.
Segment SegmentView::to_record() const {
  return detail::decode_checked<Segment>(reader_.as<app::Segment>(), detail::walk_segment<detail::Decode>);
}

// tile_image looks tiles up by this number, and validation requires it to be unique across the
// application's tiles.
std::uint32_t TileView::physical_tile() const noexcept { return reader_.as<app::TileImage>().getPhysicalTile(); }
std::uint32_t TileView::entry_point() const noexcept { return reader_.as<app::TileImage>().getEntryPoint(); }
std::uint32_t TileView::command_address() const noexcept { return reader_.as<app::TileImage>().getCommandAddress(); }
std::uint32_t TileView::diagnostic_address() const noexcept {
  return reader_.as<app::TileImage>().getDiagnosticAddress();
}
// Lists come through read_list with this view's key(); the lambda names which list of the reader
// to take, and every list accessor below follows this pattern.
SegmentViews TileView::segments() const noexcept {
  return detail::read_list<SegmentViews>(reader_, key(), [&] { return reader_.as<app::TileImage>().getSegments(); });
}
TileImage TileView::to_record() const {
  return detail::decode_checked<TileImage>(reader_.as<app::TileImage>(), detail::walk_tile<detail::Decode>);
}

std::uint32_t RegionSliceView::tile() const noexcept { return reader_.as<app::RegionSlice>().getTile(); }
std::uint32_t RegionSliceView::tile_address() const noexcept { return reader_.as<app::RegionSlice>().getTileAddress(); }
// Because file_offset() and size() are callable, slice_end in binding_size.hpp takes its accessor
// branch for these views.
std::uint64_t RegionSliceView::file_offset() const noexcept { return reader_.as<app::RegionSlice>().getFileOffset(); }
std::uint64_t RegionSliceView::size() const noexcept { return reader_.as<app::RegionSlice>().getSize(); }
RegionSlice RegionSliceView::to_record() const {
  return detail::decode_checked<RegionSlice>(reader_.as<app::RegionSlice>(), detail::walk_region_slice<detail::Decode>);
}

// check_bindings keeps these string_views as FlatMap keys, so the bytes behind them must stay
// valid while validation runs. A name must be non-empty and unique across inputs, outputs and
// weights.
std::string_view BindingView::name() const noexcept {
  return detail::read_behind(reader_, [&] { return detail::text_of(reader_.as<app::Binding>().getName()); });
}
std::string_view BindingView::dtype() const noexcept {
  return detail::read_behind(reader_, [&] { return detail::text_of(reader_.as<app::Binding>().getDtype()); });
}
U32Views BindingView::shape() const noexcept {
  return detail::read_list<U32Views>(reader_, key(), [&] { return reader_.as<app::Binding>().getShape(); });
}
RegionSliceViews BindingView::slices() const noexcept {
  return detail::read_list<RegionSliceViews>(reader_, key(), [&] { return reader_.as<app::Binding>().getSlices(); });
}
Binding BindingView::to_record() const {
  return detail::decode_checked<Binding>(reader_.as<app::Binding>(), detail::walk_binding<detail::Decode>);
}

std::string_view EntryPointView::name() const noexcept {
  return detail::read_behind(reader_, [&] { return detail::text_of(reader_.as<app::EntryPoint>().getName()); });
}
std::uint32_t EntryPointView::command() const noexcept { return reader_.as<app::EntryPoint>().getCommand(); }
std::uint32_t EntryPointView::external_syncs() const noexcept {
  return reader_.as<app::EntryPoint>().getExternalSyncs();
}
EntryPoint EntryPointView::to_record() const {
  return detail::decode_checked<EntryPoint>(reader_.as<app::EntryPoint>(), detail::walk_entry_point<detail::Decode>);
}

// Validation needs each offset to be a multiple of 4 and unique among the writes: 0x10 passes,
// 0x12 fails, and a second 0x10 fails.
std::uint32_t DeviceConfigWriteView::offset() const noexcept { return reader_.as<app::DeviceConfigWrite>().getOffset(); }
std::uint32_t DeviceConfigWriteView::value() const noexcept { return reader_.as<app::DeviceConfigWrite>().getValue(); }
DeviceConfigWrite DeviceConfigWriteView::to_record() const {
  return detail::decode_checked<DeviceConfigWrite>(reader_.as<app::DeviceConfigWrite>(), detail::walk_config_write<detail::Decode>);
}

// check_debug_map rejects any symbol whose name is empty.
std::string_view DebugSymbolView::name() const noexcept {
  return detail::read_behind(reader_, [&] { return detail::text_of(reader_.as<app::DebugSymbol>().getName()); });
}
std::uint32_t DebugSymbolView::address() const noexcept { return reader_.as<app::DebugSymbol>().getAddress(); }
DebugSymbol DebugSymbolView::to_record() const {
  return detail::decode_checked<DebugSymbol>(reader_.as<app::DebugSymbol>(), detail::walk_debug_symbol<detail::Decode>);
}

// Validation accepts kWholeDeviceTile here; any other value must be a tile of the package.
std::uint32_t DebugRegionView::physical_tile() const noexcept {
  return reader_.as<app::DebugRegion>().getPhysicalTile();
}
std::uint32_t DebugRegionView::address() const noexcept { return reader_.as<app::DebugRegion>().getAddress(); }
// Validation needs a nonzero size and an address + size that fits in 32 bits: address 0xFFFFFFF0
// with size 0x20 overflows and fails.
std::uint32_t DebugRegionView::size() const noexcept { return reader_.as<app::DebugRegion>().getSize(); }
std::string_view DebugRegionView::name() const noexcept {
  return detail::read_behind(reader_, [&] { return detail::text_of(reader_.as<app::DebugRegion>().getName()); });
}
DebugRegion DebugRegionView::to_record() const {
  return detail::decode_checked<DebugRegion>(reader_.as<app::DebugRegion>(), detail::walk_debug_region<detail::Decode>);
}

// check_host_exchange keys its page table by index, so two pages with one index leave the table
// smaller than the list, and validation fails.
std::uint32_t HostPageView::index() const noexcept { return reader_.as<app::HostPage>().getIndex(); }
std::uint64_t HostPageView::size() const noexcept { return reader_.as<app::HostPage>().getSize(); }
HostPage HostPageView::to_record() const {
  return detail::decode_checked<HostPage>(reader_.as<app::HostPage>(), detail::walk_host_page<detail::Decode>);
}

// page must name a page's index, and page_offset + size must fit within that page's size; a sum
// past 64 bits counts as beyond the page.
std::uint32_t HostSliceView::page() const noexcept { return reader_.as<app::HostSlice>().getPage(); }
std::uint64_t HostSliceView::page_offset() const noexcept { return reader_.as<app::HostSlice>().getPageOffset(); }
std::uint64_t HostSliceView::file_offset() const noexcept { return reader_.as<app::HostSlice>().getFileOffset(); }
std::uint64_t HostSliceView::size() const noexcept { return reader_.as<app::HostSlice>().getSize(); }
HostSlice HostSliceView::to_record() const {
  return detail::decode_checked<HostSlice>(reader_.as<app::HostSlice>(), detail::walk_host_slice<detail::Decode>);
}

std::string_view HostCallView::name() const noexcept {
  return detail::read_behind(reader_, [&] { return detail::text_of(reader_.as<app::HostCall>().getName()); });
}
std::uint32_t HostCallView::command() const noexcept { return reader_.as<app::HostCall>().getCommand(); }
std::uint32_t HostCallView::phases() const noexcept { return reader_.as<app::HostCall>().getPhases(); }
// The batch ends split inputs and outputs into batches. For example, ends {2, 5} over five inputs
// make batches [0,2) and [2,5), while {2, 4} fails because only 4 of the 5 inputs are covered.
HostSliceViews HostCallView::inputs() const noexcept {
  return detail::read_list<HostSliceViews>(reader_, key(), [&] { return reader_.as<app::HostCall>().getInputs(); });
}
HostSliceViews HostCallView::outputs() const noexcept {
  return detail::read_list<HostSliceViews>(reader_, key(), [&] { return reader_.as<app::HostCall>().getOutputs(); });
}
// Validation rejects a call whose invocations is zero.
std::uint32_t HostCallView::invocations() const noexcept { return reader_.as<app::HostCall>().getInvocations(); }
U32Views HostCallView::input_batch_ends() const noexcept {
  return detail::read_list<U32Views>(reader_, key(), [&] { return reader_.as<app::HostCall>().getInputBatchEnds(); });
}
U32Views HostCallView::output_batch_ends() const noexcept {
  return detail::read_list<U32Views>(reader_, key(), [&] { return reader_.as<app::HostCall>().getOutputBatchEnds(); });
}
HostCall HostCallView::to_record() const {
  return detail::decode_checked<HostCall>(reader_.as<app::HostCall>(), detail::walk_host_call<detail::Decode>);
}

std::uint32_t HostExchangeView::startup_mark() const noexcept { return reader_.as<app::HostExchange>().getStartupMark(); }
// When there are calls, command_page must name a page and command_offset + 4 must fit in its size:
// in a 16-byte page, offset 12 passes and 13 fails.
std::uint32_t HostExchangeView::command_page() const noexcept { return reader_.as<app::HostExchange>().getCommandPage(); }
std::uint64_t HostExchangeView::command_offset() const noexcept {
  return reader_.as<app::HostExchange>().getCommandOffset();
}
HostPageViews HostExchangeView::pages() const noexcept {
  return detail::read_list<HostPageViews>(reader_, key(), [&] { return reader_.as<app::HostExchange>().getPages(); });
}
// Every index here must name a page from pages().
U32Views HostExchangeView::attach_order() const noexcept {
  return detail::read_list<U32Views>(reader_, key(), [&] { return reader_.as<app::HostExchange>().getAttachOrder(); });
}
HostCallViews HostExchangeView::calls() const noexcept {
  return detail::read_list<HostCallViews>(reader_, key(), [&] { return reader_.as<app::HostExchange>().getCalls(); });
}
HostExchange HostExchangeView::to_record() const {
  return detail::decode_checked<HostExchange>(reader_.as<app::HostExchange>(), detail::walk_host_exchange<detail::Decode>);
}

std::uint32_t TileProfilePlanView::physical_tile() const noexcept {
  return reader_.as<app::TileProfilePlan>().getPhysicalTile();
}
// The steps' local_index values must run 0, 1, 2, ... in list order. Each plan's tile must exist,
// and at most one plan may name it.
ProfileStepViews TileProfilePlanView::steps() const noexcept {
  return detail::read_list<ProfileStepViews>(reader_, key(), [&] { return reader_.as<app::TileProfilePlan>().getSteps(); });
}
TileProfilePlan TileProfilePlanView::to_record() const {
  return detail::decode_checked<TileProfilePlan>(reader_.as<app::TileProfilePlan>(), detail::walk_plan<detail::Decode>);
}

// Saturating at UINT64_MAX and giving 0 when there are no slices, the result is the largest
// file_offset + size: slices (0, 16) and (16, 8) give 24.
std::uint64_t binding_size(const BindingView& binding) noexcept { return detail::slices_extent(binding.slices()); }

}  // namespace vorn_package
