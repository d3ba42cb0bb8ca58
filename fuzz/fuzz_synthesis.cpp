// Profile synthesis: an application built deterministically from the first
// part of the input, and the rest as runtime output. The result must be a
// report that matches the plans, or an Invalid error; nothing else.
#include <cstdlib>
#include <cstring>

#include <vorn_package/vorn_package.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_package;
  fuzz::Input in(data, size);
  Application app;
  // Every take reads from the front of the input and gives zero once it runs out, so a short input
  // builds no outputs and no plans instead of failing.
  const unsigned outputs = in.take<std::uint8_t>() % 5;
  for (unsigned o = 0; o < outputs; ++o) {
    std::uint8_t kind = in.take<std::uint8_t>();
    // A kind byte divisible by three (0, 3, 6, ...) names the output kCycleBinding; any other kind
    // names it "out" plus its index, as "out1".
    Binding binding{.name = kind % 3 == 0 ? std::string(kCycleBinding) : "out" + std::to_string(o)};
    const unsigned slices = in.take<std::uint8_t>() % 6;
    for (unsigned s = 0; s < slices; ++s) {
      RegionSlice slice;
      slice.tile = in.take<std::uint8_t>() % 8;
      // Both the offset and the size come from offset(): mostly below 64, sometimes any 16- or
      // 64-bit value, so slices can reach past the runtime output.
      slice.file_offset = in.offset();
      slice.size = in.offset();
      binding.slices.push_back(slice);
    }
    app.outputs.push_back(std::move(binding));
  }
  const unsigned plans = in.take<std::uint8_t>() % 6;
  for (unsigned p = 0; p < plans; ++p) {
    TileProfilePlan plan{.physical_tile = in.take<std::uint8_t>() % 8u};
    const unsigned steps = in.take<std::uint8_t>() % 20;
    // Local indices run 0, 1, 2, ... in order, and every step has operation "op".
    for (unsigned s = 0; s < steps; ++s) plan.steps.push_back(ProfileStep{.local_index = s, .operation = "op"});
    app.profile_tiles.push_back(std::move(plan));
  }

  // Whatever the plans left of the input is the runtime output, profiled at a clock of 1000.
  auto report = app.profile_report(in.rest(), 1000);
  if (!report) {
    if (report.error().kind() != PackageError::Kind::Invalid) std::abort();
    return 0;
  }
  if (report->tiles.size() != app.profile_tiles.size()) std::abort();
  for (std::size_t i = 0; i < report->tiles.size(); ++i) {
    const TileProfile& tile = report->tiles[i];
    const TileProfilePlan& plan = app.profile_tiles[i];
    // Report tiles must follow the plans one for one, in order and with one sample per step.
    if (tile.physical_tile != plan.physical_tile || tile.samples.size() != plan.steps.size()) std::abort();
    // For every sample but the last, it must end where the next begins and carry its plan's step.
    for (std::size_t s = 0; s + 1 < tile.samples.size(); ++s) {
      if (tile.samples[s].end_cycle != tile.samples[s + 1].start_cycle) std::abort();
      if (!(tile.samples[s].step == plan.steps[s])) std::abort();
    }
  }
  return 0;
}
