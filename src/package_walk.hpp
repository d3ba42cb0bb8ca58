// The walk over a package message, in the order of the reader: header check,
// then every field in schema order. Written once over the mode (walk.hpp):
// Application::read decodes with it, PackageView::open checks with it.
#pragma once

#include <span>

#include "application.capnp.h"
#include "framing.hpp"
#include "walk.hpp"

namespace vorn_package::detail {

namespace schema = vorn_package::application_capnp;

template <class Mode>
std::vector<HostSlice> walk_host_slices(capnp::List<schema::HostSlice>::Reader list, Mode& m) {
  auto slices = m.template list<HostSlice>(list);
  for (auto s : list) {
    HostSlice& slice = m.next(slices);
    slice.page = s.getPage();
    slice.page_offset = s.getPageOffset();
    slice.file_offset = s.getFileOffset();
    slice.size = s.getSize();
  }
  return slices;
}

template <class Mode>
std::vector<TileImage> walk_tiles(capnp::List<schema::TileImage>::Reader list, Mode& m) {
  auto tiles = m.template list<TileImage>(list);
  for (auto t : list) {
    TileImage& tile = m.next(tiles);
    tile.physical_tile = t.getPhysicalTile();
    tile.entry_point = t.getEntryPoint();
    tile.command_address = t.getCommandAddress();
    tile.diagnostic_address = t.getDiagnosticAddress();
    auto segments = t.getSegments();
    tile.segments = m.template list<Segment>(segments);
    for (auto s : segments) {
      Segment& segment = m.next(tile.segments);
      segment.address = s.getAddress();
      segment.memory_size = s.getMemorySize();
      segment.data = m.data(s.getData());
      segment.flags = s.getFlags();
    }
  }
  return tiles;
}

template <class Mode>
std::vector<Binding> walk_bindings(capnp::List<schema::Binding>::Reader list, Mode& m) {
  auto bindings = m.template list<Binding>(list);
  for (auto b : list) {
    Binding& binding = m.next(bindings);
    binding.name = m.text(b.getName());
    binding.dtype = m.text(b.getDtype());
    binding.shape = m.numbers(b.getShape());
    auto slices = b.getSlices();
    binding.slices = m.template list<RegionSlice>(slices);
    for (auto s : slices) {
      RegionSlice& slice = m.next(binding.slices);
      slice.tile = s.getTile();
      slice.tile_address = s.getTileAddress();
      slice.file_offset = s.getFileOffset();
      slice.size = s.getSize();
    }
  }
  return bindings;
}

template <class Mode>
HostExchange walk_host_exchange(schema::HostExchange::Reader r, Mode& m) {
  HostExchange exchange;
  exchange.startup_mark = r.getStartupMark();
  exchange.command_page = r.getCommandPage();
  exchange.command_offset = r.getCommandOffset();
  auto pages = r.getPages();
  exchange.pages = m.template list<HostPage>(pages);
  for (auto p : pages) {
    HostPage& page = m.next(exchange.pages);
    page.index = p.getIndex();
    page.size = p.getSize();
  }
  exchange.attach_order = m.numbers(r.getAttachOrder());
  auto calls = r.getCalls();
  exchange.calls = m.template list<HostCall>(calls);
  for (auto c : calls) {
    HostCall& call = m.next(exchange.calls);
    call.name = m.text(c.getName());
    call.command = c.getCommand();
    call.phases = c.getPhases();
    call.invocations = c.getInvocations();  // the generated getter undoes the XOR 1
    call.inputs = walk_host_slices(c.getInputs(), m);
    call.outputs = walk_host_slices(c.getOutputs(), m);
    call.input_batch_ends = m.numbers(c.getInputBatchEnds());
    call.output_batch_ends = m.numbers(c.getOutputBatchEnds());
  }
  return exchange;
}

template <class Mode>
std::vector<TileProfilePlan> walk_profile_tiles(capnp::List<schema::TileProfilePlan>::Reader list, Mode& m) {
  auto plans = m.template list<TileProfilePlan>(list);
  for (auto p : list) {
    TileProfilePlan& plan = m.next(plans);
    plan.physical_tile = p.getPhysicalTile();
    auto steps = p.getSteps();
    plan.steps = m.template list<ProfileStep>(steps);
    for (auto s : steps) walk_step(s, m, m.next(plan.steps));
  }
  return plans;
}

[[noreturn]] inline void incompatible() { throw Failure{PackageError::invalid("incompatible package header")}; }

// The header: the target is decoded only once the version is known to be
// ours.
template <class Mode>
void walk_header(schema::Application::Reader root, Mode& m) {
  if (root.getSchemaVersion() != kSchemaVersion) incompatible();
  capnp::Text::Reader target = root.getTarget();
  m.text(target);
  if (std::string_view(target.begin(), target.size()) != kTarget) incompatible();
  if (root.getTileMemoryBase() != kTileMemoryBase || root.getTileMemorySize() != kTileMemorySize) incompatible();
}

// Everything after the header, into `app` (a scratch record when checking).
template <class Mode>
void walk_application(schema::Application::Reader root, Mode& m, Application& app) {
  app.compiler_version = m.text(root.getCompilerVersion());
  app.tiles = walk_tiles(root.getTiles(), m);
  app.inputs = walk_bindings(root.getInputs(), m);
  app.outputs = walk_bindings(root.getOutputs(), m);
  app.weights = walk_bindings(root.getWeights(), m);
  app.host_exchange = walk_host_exchange(root.getHostExchange(), m);
  auto entries = root.getEntryPoints();
  app.entry_points = m.template list<EntryPoint>(entries);
  for (auto e : entries) {
    EntryPoint& entry = m.next(app.entry_points);
    entry.name = m.text(e.getName());
    entry.command = e.getCommand();
    entry.external_syncs = e.getExternalSyncs();
  }
  auto config = root.getDeviceConfigWrites();
  app.device_config_writes = m.template list<DeviceConfigWrite>(config);
  for (auto w : config) {
    DeviceConfigWrite& write = m.next(app.device_config_writes);
    write.offset = w.getOffset();
    write.value = w.getValue();
  }
  app.profile_tiles = walk_profile_tiles(root.getProfileTiles(), m);
  auto symbols = root.getDebugSymbols();
  app.debug_symbols = m.template list<DebugSymbol>(symbols);
  for (auto s : symbols) {
    DebugSymbol& symbol = m.next(app.debug_symbols);
    symbol.name = m.text(s.getName());
    symbol.address = s.getAddress();
  }
  auto regions = root.getDebugRegions();
  app.debug_regions = m.template list<DebugRegion>(regions);
  for (auto r : regions) {
    DebugRegion& region = m.next(app.debug_regions);
    region.physical_tile = r.getPhysicalTile();
    region.address = r.getAddress();
    region.size = r.getSize();
    region.name = m.text(r.getName());
  }
}

}  // namespace vorn_package::detail
