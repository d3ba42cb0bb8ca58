// The package as the readers walk it (see common/read_walk.hpp): the header
// check, then every field in schema order. Application::read decodes with
// it, PackageView::open checks with it, and an element view's to_record()
// decodes one structure with the piece for it.
#pragma once

#include <span>

#include <vorn_package/application.capnp.h>
#include <vorn_package/format.hpp>

#include "codec/read_walk.hpp"

namespace vorn_package::detail {

namespace app_schema = vorn_package::application_capnp;

// Scalars are copied straight from the reader. Only the data blob goes through the mode, which
// decides how a blob is handled.
template <class Mode>
void walk_segment(app_schema::Segment::Reader s, Mode& m, Segment& segment) {
  segment.address = s.getAddress();
  segment.memory_size = s.getMemorySize();
  m.data(s.getData(), segment.data);
  segment.flags = s.getFlags();
}

// The segments list is walked with walk_segment instantiated for the same Mode, so one mode object
// is threaded through every nested level.
template <class Mode>
void walk_tile(app_schema::TileImage::Reader t, Mode& m, TileImage& tile) {
  tile.physical_tile = t.getPhysicalTile();
  tile.entry_point = t.getEntryPoint();
  tile.command_address = t.getCommandAddress();
  tile.diagnostic_address = t.getDiagnosticAddress();
  walk_list(t.getSegments(), m, tile.segments, walk_segment<Mode>);
}

// The Mode parameter is unnamed because a region slice holds only scalars. The same holds for host
// pages, host slices and config writes.
template <class Mode>
void walk_region_slice(app_schema::RegionSlice::Reader s, Mode&, RegionSlice& slice) {
  slice.tile = s.getTile();
  slice.tile_address = s.getTileAddress();
  slice.file_offset = s.getFileOffset();
  slice.size = s.getSize();
}

// Name and dtype go through the mode's text handling and the shape through its number-list
// handling. The slices are a nested struct list.
template <class Mode>
void walk_binding(app_schema::Binding::Reader b, Mode& m, Binding& binding) {
  m.text(b.getName(), binding.name);
  m.text(b.getDtype(), binding.dtype);
  m.numbers(b.getShape(), binding.shape);
  walk_list(b.getSlices(), m, binding.slices, walk_region_slice<Mode>);
}

template <class Mode>
void walk_host_page(app_schema::HostPage::Reader p, Mode&, HostPage& page) {
  page.index = p.getIndex();
  page.size = p.getSize();
}

template <class Mode>
void walk_host_slice(app_schema::HostSlice::Reader s, Mode&, HostSlice& slice) {
  slice.page = s.getPage();
  slice.page_offset = s.getPageOffset();
  slice.file_offset = s.getFileOffset();
  slice.size = s.getSize();
}

template <class Mode>
void walk_host_call(app_schema::HostCall::Reader c, Mode& m, HostCall& call) {
  m.text(c.getName(), call.name);
  call.command = c.getCommand();
  call.phases = c.getPhases();
  call.invocations = c.getInvocations();  // the generated getter undoes the XOR 1
  // Inputs and outputs are walked before the two batch-end lists; the writer emits these fields in
  // a different order.
  walk_list(c.getInputs(), m, call.inputs, walk_host_slice<Mode>);
  walk_list(c.getOutputs(), m, call.outputs, walk_host_slice<Mode>);
  m.numbers(c.getInputBatchEnds(), call.input_batch_ends);
  m.numbers(c.getOutputBatchEnds(), call.output_batch_ends);
}

// Host exchange is a single struct in the root, not a list, so it is walked directly and filled in
// place.
template <class Mode>
void walk_host_exchange(app_schema::HostExchange::Reader r, Mode& m, HostExchange& exchange) {
  exchange.startup_mark = r.getStartupMark();
  exchange.command_page = r.getCommandPage();
  exchange.command_offset = r.getCommandOffset();
  walk_list(r.getPages(), m, exchange.pages, walk_host_page<Mode>);
  m.numbers(r.getAttachOrder(), exchange.attach_order);
  walk_list(r.getCalls(), m, exchange.calls, walk_host_call<Mode>);
}

template <class Mode>
void walk_entry_point(app_schema::EntryPoint::Reader e, Mode& m, EntryPoint& entry) {
  m.text(e.getName(), entry.name);
  entry.command = e.getCommand();
  entry.external_syncs = e.getExternalSyncs();
}

template <class Mode>
void walk_config_write(app_schema::DeviceConfigWrite::Reader w, Mode&, DeviceConfigWrite& write) {
  write.offset = w.getOffset();
  write.value = w.getValue();
}

template <class Mode>
void walk_plan(app_schema::TileProfilePlan::Reader p, Mode& m, TileProfilePlan& plan) {
  plan.physical_tile = p.getPhysicalTile();
  // Steps use the shared walk_step, instantiated with this schema's ProfileStepPlan reader type.
  walk_list(p.getSteps(), m, plan.steps, walk_step<Mode, app_schema::ProfileStepPlan::Reader>);
}

template <class Mode>
void walk_debug_symbol(app_schema::DebugSymbol::Reader s, Mode& m, DebugSymbol& symbol) {
  m.text(s.getName(), symbol.name);
  symbol.address = s.getAddress();
}

template <class Mode>
void walk_debug_region(app_schema::DebugRegion::Reader r, Mode& m, DebugRegion& region) {
  region.physical_tile = r.getPhysicalTile();
  region.address = r.getAddress();
  region.size = r.getSize();
  m.text(r.getName(), region.name);
}

// Every header mismatch raises the same message, so the error does not say which header field
// differed.
[[noreturn]] inline void incompatible() { raise(invalid("incompatible package header")); }

// The header: the target is decoded only once the version is known to be
// ours.
template <class Mode>
void walk_header(app_schema::Application::Reader root, Mode& m) {
  if (root.getSchemaVersion() != kSchemaVersion) incompatible();
  capnp::Text::Reader target = root.getTarget();
  std::string decoded;
  // The target passes through the mode's text handling into a local string that is then discarded.
  // The comparison below uses the raw reader, so whatever the mode enforces on text applies to the
  // target before it is compared.
  m.text(target, decoded);
  if (std::string_view(target.begin(), target.size()) != kTarget) incompatible();
  // Both values must equal the constants the writer stores. For example, a package with the right
  // base but a different size is still refused.
  if (root.getTileMemoryBase() != kTileMemoryBase || root.getTileMemorySize() != kTileMemorySize) incompatible();
}

// Everything after the header, into `app` (a scratch record when checking).
template <class Mode>
void walk_application(app_schema::Application::Reader root, Mode& m, Application& app) {
  // Fields are walked in schema order, starting after the header. With Decode they land in the
  // caller's record; with Check they land in open's scratch record.
  m.text(root.getCompilerVersion(), app.compiler_version);
  walk_list(root.getTiles(), m, app.tiles, walk_tile<Mode>);
  walk_list(root.getInputs(), m, app.inputs, walk_binding<Mode>);
  walk_list(root.getOutputs(), m, app.outputs, walk_binding<Mode>);
  walk_list(root.getWeights(), m, app.weights, walk_binding<Mode>);
  // The host exchange is filled in place in app.host_exchange rather than assigned from a returned
  // value.
  walk_host_exchange(root.getHostExchange(), m, app.host_exchange);
  walk_list(root.getEntryPoints(), m, app.entry_points, walk_entry_point<Mode>);
  walk_list(root.getDeviceConfigWrites(), m, app.device_config_writes, walk_config_write<Mode>);
  // Profile plans alone go through walk_long_list. Besides the list, it receives a lambda that
  // fetches the same profileTiles list from the root of any MessageReader it is given.
  walk_long_list(root.getProfileTiles(), m, app.profile_tiles, walk_plan<Mode>, [](capnp::MessageReader& reader) {
    return reader.getRoot<app_schema::Application>().getProfileTiles();
  });
  walk_list(root.getDebugSymbols(), m, app.debug_symbols, walk_debug_symbol<Mode>);
  // Debug regions are the last field walked; nothing in the root is read after them.
  walk_list(root.getDebugRegions(), m, app.debug_regions, walk_debug_region<Mode>);
}

}  // namespace vorn_package::detail
