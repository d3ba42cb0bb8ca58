// The package as the writer walks it (see common/write_walk.hpp): every
// object in the order that fixes the message's bytes, so two writes of one
// application give identical bytes.
#pragma once

#include <cstdint>
#include <vector>

#include <capnp/message.h>

#include <vorn_package/application.capnp.h>
#include <vorn_package/records.hpp>

#include "codec/write_walk.hpp"

namespace vorn_package::detail {

namespace app_schema = vorn_package::application_capnp;

// Each writer here has one shape: all scalars are set in a single scalars call first, then each
// pointer field in a fixed order. W is Plan when sizing and Build when writing, so both passes run
// this same code and must take the same steps.
template <class W>
void write_segment(W& w, StructOf<W, app_schema::Segment> b, const Segment& segment) {
  w.scalars(b, [&](auto sb) {
    sb.setAddress(segment.address);
    sb.setMemorySize(segment.memory_size);
    sb.setFlags(segment.flags);
  });
  // Pointer fields go through W with a lambda that does only the generated set or init call, so W
  // decides when each object is allocated.
  w.data(b, segment.data, "segment data", [](auto sb, capnp::Data::Reader d) { sb.setData(d); });
}

template <class W>
void write_tile(W& w, StructOf<W, app_schema::TileImage> b, const TileImage& tile) {
  w.scalars(b, [&](auto tb) {
    tb.setPhysicalTile(tile.physical_tile);
    tb.setEntryPoint(tile.entry_point);
    tb.setCommandAddress(tile.command_address);
    tb.setDiagnosticAddress(tile.diagnostic_address);
  });
  // structs hands the element count to the init lambda as n, and applies write_segment with each
  // element builder.
  w.template structs<app_schema::Segment>(
      b, tile.segments, "segments", [](auto tb, unsigned n) { return tb.initSegments(n); }, write_segment<W>);
}

template <class W>
void write_region_slice(W& w, StructOf<W, app_schema::RegionSlice> b, const RegionSlice& slice) {
  // Region slices, host pages, host slices and config writes have only scalars, so one scalars
  // call covers each of them.
  w.scalars(b, [&](auto sb) {
    sb.setTile(slice.tile);
    sb.setTileAddress(slice.tile_address);
    sb.setFileOffset(slice.file_offset);
    sb.setSize(slice.size);
  });
}

template <class W>
void write_binding(W& w, StructOf<W, app_schema::Binding> b, const Binding& binding) {
  w.text(b, binding.name, "a binding name", [](auto bb, capnp::Text::Reader t) { bb.setName(t); });
  w.text(b, binding.dtype, "a binding dtype", [](auto bb, capnp::Text::Reader t) { bb.setDtype(t); });
  w.numbers(b, binding.shape, "a binding shape", [](auto bb, unsigned n) { return bb.initShape(n); });
  w.template structs<app_schema::RegionSlice>(
      b, binding.slices, "binding slices", [](auto bb, unsigned n) { return bb.initSlices(n); },
      write_region_slice<W>);
}

template <class W>
void write_host_page(W& w, StructOf<W, app_schema::HostPage> b, const HostPage& page) {
  w.scalars(b, [&](auto pb) {
    pb.setIndex(page.index);
    pb.setSize(page.size);
  });
}

template <class W>
void write_host_slice(W& w, StructOf<W, app_schema::HostSlice> b, const HostSlice& slice) {
  w.scalars(b, [&](auto sb) {
    sb.setPage(slice.page);
    sb.setPageOffset(slice.page_offset);
    sb.setFileOffset(slice.file_offset);
    sb.setSize(slice.size);
  });
}

template <class W>
void write_host_call(W& w, StructOf<W, app_schema::HostCall> b, const HostCall& call) {
  w.scalars(b, [&](auto cb) {
    cb.setCommand(call.command);
    cb.setPhases(call.phases);
    cb.setInvocations(call.invocations);  // the generated setter stores it XOR 1
  });
  // The name and the two batch-end lists come before inputs and outputs, while the reader walks
  // inputs and outputs first. Only this order fixes the bytes: reordering these calls changes the
  // output even though it decodes to the same record.
  w.text(b, call.name, "a host call name", [](auto cb, capnp::Text::Reader t) { cb.setName(t); });
  w.numbers(b, call.input_batch_ends, "input batch ends", [](auto cb, unsigned n) { return cb.initInputBatchEnds(n); });
  w.numbers(b, call.output_batch_ends, "output batch ends",
            [](auto cb, unsigned n) { return cb.initOutputBatchEnds(n); });
  w.template structs<app_schema::HostSlice>(
      b, call.inputs, "host call inputs", [](auto cb, unsigned n) { return cb.initInputs(n); }, write_host_slice<W>);
  w.template structs<app_schema::HostSlice>(
      b, call.outputs, "host call outputs", [](auto cb, unsigned n) { return cb.initOutputs(n); },
      write_host_slice<W>);
}

template <class W>
void write_host_exchange(W& w, StructOf<W, app_schema::HostExchange> b, const HostExchange& exchange) {
  w.scalars(b, [&](auto eb) {
    eb.setStartupMark(exchange.startup_mark);
    eb.setCommandPage(exchange.command_page);
    eb.setCommandOffset(exchange.command_offset);
  });
  // Pages come first, then the attach order, then the calls, each call with its own text and
  // lists.
  w.template structs<app_schema::HostPage>(
      b, exchange.pages, "host pages", [](auto eb, unsigned n) { return eb.initPages(n); }, write_host_page<W>);
  w.numbers(b, exchange.attach_order, "the attach order", [](auto eb, unsigned n) { return eb.initAttachOrder(n); });
  w.template structs<app_schema::HostCall>(
      b, exchange.calls, "host calls", [](auto eb, unsigned n) { return eb.initCalls(n); }, write_host_call<W>);
}

template <class W>
void write_entry_point(W& w, StructOf<W, app_schema::EntryPoint> b, const EntryPoint& entry) {
  w.scalars(b, [&](auto eb) {
    eb.setCommand(entry.command);
    eb.setExternalSyncs(entry.external_syncs);
  });
  w.text(b, entry.name, "an entry point name", [](auto eb, capnp::Text::Reader t) { eb.setName(t); });
}

template <class W>
void write_config_write(W& w, StructOf<W, app_schema::DeviceConfigWrite> b, const DeviceConfigWrite& write) {
  w.scalars(b, [&](auto cb) {
    cb.setOffset(write.offset);
    cb.setValue(write.value);
  });
}

template <class W>
void write_plan(W& w, StructOf<W, app_schema::TileProfilePlan> b, const TileProfilePlan& plan) {
  w.scalars(b, [&](auto pb) { pb.setPhysicalTile(plan.physical_tile); });
  // write_step takes the schema type first and W second, the reverse of walk_step's template
  // argument order.
  w.template structs<app_schema::ProfileStepPlan>(
      b, plan.steps, "profile steps", [](auto pb, unsigned n) { return pb.initSteps(n); },
      write_step<app_schema::ProfileStepPlan, W>);
}

template <class W>
void write_debug_symbol(W& w, StructOf<W, app_schema::DebugSymbol> b, const DebugSymbol& symbol) {
  w.scalars(b, [&](auto sb) { sb.setAddress(symbol.address); });
  w.text(b, symbol.name, "a debug symbol name", [](auto sb, capnp::Text::Reader t) { sb.setName(t); });
}

template <class W>
void write_debug_region(W& w, StructOf<W, app_schema::DebugRegion> b, const DebugRegion& region) {
  w.scalars(b, [&](auto rb) {
    rb.setPhysicalTile(region.physical_tile);
    rb.setAddress(region.address);
    rb.setSize(region.size);
  });
  w.text(b, region.name, "a debug region name", [](auto rb, capnp::Text::Reader t) { rb.setName(t); });
}

// Where the walk finds the tiles and profile plans, the parts that grow with
// a device and a run: the records' own vectors, or a PackageSource that
// makes them one at a time.
struct RecordParts {
  // Holds a reference, so a RecordParts must not outlive its Application. plan_package and
  // build_package each make one on the spot for a single call.
  const Application& app;
  std::size_t tile_count() const { return app.tiles.size(); }
  // There is no bounds check here. write_application gives structs_at tile_count() as the count,
  // and the index it passes back must stay below that count.
  const TileImage& tile(std::size_t i) const { return app.tiles[i]; }
  std::size_t plan_count() const { return app.profile_tiles.size(); }
  const TileProfilePlan& plan(std::size_t i) const { return app.profile_tiles[i]; }
};

// The whole package: the header, then every field in schema order; `app`
// gives everything but what `parts` gives.
template <class W, class Parts>
void write_application(W& w, const Application& app, const Parts& parts) {
  // The root object is made first, and every other object hangs off it.
  auto root = w.template root<app_schema::Application>();
  // Header values come from the constants, not from app, and the target below is kTarget too. A
  // written package therefore carries exactly what walk_header compares against.
  w.scalars(root, [](auto r) {
    r.setSchemaVersion(kSchemaVersion);
    r.setTileMemoryBase(kTileMemoryBase);
    r.setTileMemorySize(kTileMemorySize);
  });
  // The compiler version is written before the target, although the reader checks the target
  // first. The writer's order decides the bytes; the reader's order decides which check fails
  // first.
  w.text(root, app.compiler_version, "the compiler version",
         [](auto r, capnp::Text::Reader t) { r.setCompilerVersion(t); });
  w.text(root, kTarget, "the target", [](auto r, capnp::Text::Reader t) { r.setTarget(t); });
  // structs_at gets only a count and an index callback, so Parts may produce each tile on request.
  // RecordParts simply indexes app.tiles. The callback's own w parameter shadows the outer one.
  w.template structs_at<app_schema::TileImage>(
      root, parts.tile_count(), "tiles", [](auto r, unsigned n) { return r.initTiles(n); },
      [&parts](W& w, StructOf<W, app_schema::TileImage> b, std::size_t i) { write_tile(w, b, parts.tile(i)); });
  // Inputs, outputs and weights share write_binding and the label "bindings", and are written in
  // that order.
  w.template structs<app_schema::Binding>(
      root, app.inputs, "bindings", [](auto r, unsigned n) { return r.initInputs(n); }, write_binding<W>);
  w.template structs<app_schema::Binding>(
      root, app.outputs, "bindings", [](auto r, unsigned n) { return r.initOutputs(n); }, write_binding<W>);
  w.template structs<app_schema::Binding>(
      root, app.weights, "bindings", [](auto r, unsigned n) { return r.initWeights(n); }, write_binding<W>);
  // object runs the init lambda to get the single host exchange builder, which write_host_exchange
  // then fills.
  write_host_exchange(w, w.template object<app_schema::HostExchange>(root, [](auto r) { return r.initHostExchange(); }),
                      app.host_exchange);
  w.template structs<app_schema::EntryPoint>(
      root, app.entry_points, "entry points", [](auto r, unsigned n) { return r.initEntryPoints(n); },
      write_entry_point<W>);
  w.template structs<app_schema::DeviceConfigWrite>(
      root, app.device_config_writes, "device configuration writes",
      [](auto r, unsigned n) { return r.initDeviceConfigWrites(n); }, write_config_write<W>);
  // Like the tiles, the profile plans come from parts by index rather than straight from app.
  w.template structs_at<app_schema::TileProfilePlan>(
      root, parts.plan_count(), "profile plans", [](auto r, unsigned n) { return r.initProfileTiles(n); },
      [&parts](W& w, StructOf<W, app_schema::TileProfilePlan> b, std::size_t i) { write_plan(w, b, parts.plan(i)); });
  w.template structs<app_schema::DebugSymbol>(
      root, app.debug_symbols, "debug symbols", [](auto r, unsigned n) { return r.initDebugSymbols(n); },
      write_debug_symbol<W>);
  // Debug regions are the last field written, the same as the reader's last field.
  w.template structs<app_schema::DebugRegion>(
      root, app.debug_regions, "debug regions", [](auto r, unsigned n) { return r.initDebugRegions(n); },
      write_debug_region<W>);
}

// The segments the standard builder makes for the package (refusing what
// Cap'n Proto cannot encode), and the package built into a message.
std::vector<std::uint32_t> plan_package(const Application& app);
// Application::write runs plan_package and then build_package on the same record, so the built
// segments match the planned sizes.
void build_package(capnp::MessageBuilder& message, const Application& app);

}  // namespace vorn_package::detail
