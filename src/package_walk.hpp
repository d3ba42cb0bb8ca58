// The walk over a package message, in the order of the reader: header check,
// then every field in schema order. Written once over the mode (walk.hpp):
// Application::read decodes with it, PackageView::open checks with it, and a
// view's to_record() decodes one structure with the piece for it.
#pragma once

#include <span>

#include "application.capnp.h"
#include "framing.hpp"
#include "walk.hpp"

namespace vorn_package::detail {

namespace schema = vorn_package::application_capnp;

// Here the mode returns the decoded blob and walk_list returns a filled vector. Each walker
// therefore assigns results field by field instead of passing the destination in.
template <class Mode>
void walk_segment(schema::Segment::Reader s, Mode& m, Segment& segment) {
  segment.address = s.getAddress();
  segment.memory_size = s.getMemorySize();
  segment.data = m.data(s.getData());
  segment.flags = s.getFlags();
}

template <class Mode>
void walk_tile(schema::TileImage::Reader t, Mode& m, TileImage& tile) {
  tile.physical_tile = t.getPhysicalTile();
  tile.entry_point = t.getEntryPoint();
  tile.command_address = t.getCommandAddress();
  tile.diagnostic_address = t.getDiagnosticAddress();
  // walk_list<Segment> builds the vector, applying walk_segment for the same Mode to each element.
  tile.segments = walk_list<Segment>(t.getSegments(), m, walk_segment<Mode>);
}

// The Mode parameter is unnamed because only scalars are read. The same holds for host pages, host
// slices and config writes.
template <class Mode>
void walk_region_slice(schema::RegionSlice::Reader s, Mode&, RegionSlice& slice) {
  slice.tile = s.getTile();
  slice.tile_address = s.getTileAddress();
  slice.file_offset = s.getFileOffset();
  slice.size = s.getSize();
}

template <class Mode>
void walk_binding(schema::Binding::Reader b, Mode& m, Binding& binding) {
  // Name and dtype are text through the mode, and the shape goes through its number-list handling.
  // The slices are a nested list of scalar-only structs.
  binding.name = m.text(b.getName());
  binding.dtype = m.text(b.getDtype());
  binding.shape = m.numbers(b.getShape());
  binding.slices = walk_list<RegionSlice>(b.getSlices(), m, walk_region_slice<Mode>);
}

template <class Mode>
void walk_host_page(schema::HostPage::Reader p, Mode&, HostPage& page) {
  page.index = p.getIndex();
  page.size = p.getSize();
}

template <class Mode>
void walk_host_slice(schema::HostSlice::Reader s, Mode&, HostSlice& slice) {
  slice.page = s.getPage();
  slice.page_offset = s.getPageOffset();
  slice.file_offset = s.getFileOffset();
  slice.size = s.getSize();
}

template <class Mode>
void walk_host_call(schema::HostCall::Reader c, Mode& m, HostCall& call) {
  call.name = m.text(c.getName());
  call.command = c.getCommand();
  call.phases = c.getPhases();
  call.invocations = c.getInvocations();  // the generated getter undoes the XOR 1
  // Inputs and outputs are walked before the two batch-end lists.
  call.inputs = walk_list<HostSlice>(c.getInputs(), m, walk_host_slice<Mode>);
  call.outputs = walk_list<HostSlice>(c.getOutputs(), m, walk_host_slice<Mode>);
  call.input_batch_ends = m.numbers(c.getInputBatchEnds());
  call.output_batch_ends = m.numbers(c.getOutputBatchEnds());
}

// The host exchange is a single struct, filled in place in the given record instead of returned
// from walk_list.
template <class Mode>
void walk_host_exchange(schema::HostExchange::Reader r, Mode& m, HostExchange& exchange) {
  exchange.startup_mark = r.getStartupMark();
  exchange.command_page = r.getCommandPage();
  exchange.command_offset = r.getCommandOffset();
  exchange.pages = walk_list<HostPage>(r.getPages(), m, walk_host_page<Mode>);
  exchange.attach_order = m.numbers(r.getAttachOrder());
  exchange.calls = walk_list<HostCall>(r.getCalls(), m, walk_host_call<Mode>);
}

template <class Mode>
void walk_entry_point(schema::EntryPoint::Reader e, Mode& m, EntryPoint& entry) {
  entry.name = m.text(e.getName());
  entry.command = e.getCommand();
  entry.external_syncs = e.getExternalSyncs();
}

template <class Mode>
void walk_config_write(schema::DeviceConfigWrite::Reader w, Mode&, DeviceConfigWrite& write) {
  write.offset = w.getOffset();
  write.value = w.getValue();
}

template <class Mode>
void walk_plan(schema::TileProfilePlan::Reader p, Mode& m, TileProfilePlan& plan) {
  plan.physical_tile = p.getPhysicalTile();
  // The element type is ProfileStep, walked with walk_step instantiated for this schema's
  // ProfileStepPlan reader type.
  plan.steps = walk_list<ProfileStep>(p.getSteps(), m, walk_step<Mode, schema::ProfileStepPlan::Reader>);
}

template <class Mode>
void walk_debug_symbol(schema::DebugSymbol::Reader s, Mode& m, DebugSymbol& symbol) {
  symbol.name = m.text(s.getName());
  symbol.address = s.getAddress();
}

template <class Mode>
void walk_debug_region(schema::DebugRegion::Reader r, Mode& m, DebugRegion& region) {
  region.physical_tile = r.getPhysicalTile();
  region.address = r.getAddress();
  region.size = r.getSize();
  region.name = m.text(r.getName());
}

// Throws a Failure carrying an invalid PackageError. The guarded boundary around the walk turns it
// into the returned error.
[[noreturn]] inline void incompatible() { throw Failure{PackageError::invalid("incompatible package header")}; }

// The header: the target is decoded only once the version is known to be
// ours.
template <class Mode>
void walk_header(schema::Application::Reader root, Mode& m) {
  if (root.getSchemaVersion() != kSchemaVersion) incompatible();
  capnp::Text::Reader target = root.getTarget();
  // The returned text is discarded: the target only goes through the mode's text handling here.
  // The comparison that follows uses the raw reader.
  m.text(target);
  if (std::string_view(target.begin(), target.size()) != kTarget) incompatible();
  // Both tile memory values must match. For example, the right base with a different size is still
  // refused.
  if (root.getTileMemoryBase() != kTileMemoryBase || root.getTileMemorySize() != kTileMemorySize) incompatible();
}

// Everything after the header, into `app` (a scratch record when checking).
template <class Mode>
void walk_application(schema::Application::Reader root, Mode& m, Application& app) {
  // Fields are assigned in schema order, after the header. During a check, app is open's scratch
  // record.
  app.compiler_version = m.text(root.getCompilerVersion());
  app.tiles = walk_list<TileImage>(root.getTiles(), m, walk_tile<Mode>);
  app.inputs = walk_list<Binding>(root.getInputs(), m, walk_binding<Mode>);
  app.outputs = walk_list<Binding>(root.getOutputs(), m, walk_binding<Mode>);
  app.weights = walk_list<Binding>(root.getWeights(), m, walk_binding<Mode>);
  walk_host_exchange(root.getHostExchange(), m, app.host_exchange);
  app.entry_points = walk_list<EntryPoint>(root.getEntryPoints(), m, walk_entry_point<Mode>);
  app.device_config_writes = walk_list<DeviceConfigWrite>(root.getDeviceConfigWrites(), m, walk_config_write<Mode>);
  // Profile plans use walk_list like every other list in this walk.
  app.profile_tiles = walk_list<TileProfilePlan>(root.getProfileTiles(), m, walk_plan<Mode>);
  app.debug_symbols = walk_list<DebugSymbol>(root.getDebugSymbols(), m, walk_debug_symbol<Mode>);
  // Debug regions are the last field read from the root.
  app.debug_regions = walk_list<DebugRegion>(root.getDebugRegions(), m, walk_debug_region<Mode>);
}

}  // namespace vorn_package::detail
