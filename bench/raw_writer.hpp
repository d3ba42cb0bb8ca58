// The writer's walk against Cap'n Proto used directly: the workloads' parts
// (tiles, segments, plans and their steps) built with the generated
// builders' setters, as one would write it by hand without the walk. The
// benchmark holds the two to the same bytes.
#pragma once

#include <capnp/message.h>

#include <vorn_package/application.capnp.h>
#include <vorn_package/vorn_package.hpp>

namespace raw {

using namespace vorn_package;
namespace schema = vorn_package::application_capnp;

// Wraps the string's bytes without copying them. The setter that receives this reader copies them
// into the message, so the string only has to live until that call returns.
inline capnp::Text::Reader text(const std::string& s) { return capnp::Text::Reader(s.data(), s.size()); }

// Builds an application of tiles, segments and profile plans only.
inline void build(capnp::MessageBuilder& message, const Application& app) {
  // The benchmark flattens this message and the writer's and aborts unless the bytes are equal.
  // Cap'n Proto places each object in the segment in the order it is allocated, so the calls that
  // allocate (root, texts, tiles, lists) must stay in the writer's order, and a change on either
  // side must be made on both.
  auto root = message.initRoot<schema::Application>();
  root.setSchemaVersion(kSchemaVersion);
  root.setCompilerVersion(text(app.compiler_version));
  root.setTarget(capnp::Text::Reader(kTarget.data(), kTarget.size()));
  root.setTileMemoryBase(kTileMemoryBase);
  root.setTileMemorySize(kTileMemorySize);
  auto tiles = root.initTiles(static_cast<unsigned>(app.tiles.size()));
  for (unsigned i = 0; i < app.tiles.size(); ++i) {
    const TileImage& tile = app.tiles[i];
    auto t = tiles[i];
    t.setPhysicalTile(tile.physical_tile);
    t.setEntryPoint(tile.entry_point);
    t.setCommandAddress(tile.command_address);
    t.setDiagnosticAddress(tile.diagnostic_address);
    auto segments = t.initSegments(static_cast<unsigned>(tile.segments.size()));
    for (unsigned j = 0; j < tile.segments.size(); ++j) {
      const Segment& s = tile.segments[j];
      auto b = segments[j];
      b.setAddress(s.address);
      b.setMemorySize(s.memory_size);
      b.setData(capnp::Data::Reader(s.data.data(), s.data.size()));
      b.setFlags(s.flags);
    }
  }
  // Empty lists are still initialised. A zero-length list is encoded as a non-null list pointer,
  // unlike the null pointer an unset field keeps, so leaving these out would break the byte
  // comparison.
  root.initInputs(0);
  root.initOutputs(0);
  root.initWeights(0);
  auto exchange = root.initHostExchange();
  exchange.initPages(0);
  exchange.initAttachOrder(0);
  exchange.initCalls(0);
  root.initEntryPoints(0);
  root.initDeviceConfigWrites(0);
  auto plans = root.initProfileTiles(static_cast<unsigned>(app.profile_tiles.size()));
  for (unsigned i = 0; i < app.profile_tiles.size(); ++i) {
    const TileProfilePlan& plan = app.profile_tiles[i];
    auto p = plans[i];
    p.setPhysicalTile(plan.physical_tile);
    auto steps = p.initSteps(static_cast<unsigned>(plan.steps.size()));
    for (unsigned j = 0; j < plan.steps.size(); ++j) {
      const ProfileStep& step = plan.steps[j];
      auto b = steps[j];
      b.setLocalIndex(step.local_index);
      b.setPhase(step.phase);
      b.setEpoch(step.epoch);
      b.setOperation(text(step.operation));
      // The casts carry the library's numeric kinds straight into the schema enums, so both must
      // number their kinds alike for the messages to match.
      b.setKind(static_cast<schema::ProfileStepKind>(step.kind));
      b.setKernel(text(step.kernel));
      b.setExchangeEventCycles(step.exchange_event_cycles);
      auto metadata = b.initMetadata(static_cast<unsigned>(step.metadata.size()));
      for (unsigned k = 0; k < step.metadata.size(); ++k) {
        metadata[k].setName(text(step.metadata[k].name));
        metadata[k].setValue(text(step.metadata[k].value));
      }
      auto activities = b.initExchangeActivities(static_cast<unsigned>(step.exchange_activities.size()));
      for (unsigned k = 0; k < step.exchange_activities.size(); ++k) {
        const ProfileExchangeActivity& a = step.exchange_activities[k];
        activities[k].setKind(static_cast<schema::ProfileExchangeActivityKind>(a.kind));
        activities[k].setStartCycle(a.start_cycle);
        activities[k].setEndCycle(a.end_cycle);
      }
    }
  }
  // The debug lists close the root after the profile plans, in the same order as the writer.
  root.initDebugSymbols(0);
  root.initDebugRegions(0);
}

}  // namespace raw
