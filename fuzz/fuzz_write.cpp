// Writer round trip, driven by structure: an application built from the
// input's bytes (tiles, segments, bindings, host exchange, plans, debug map),
// then written. A valid application must write, read back equal (through the
// reader and through a view) and rebuild the same tile images; an invalid
// one must be refused with validate()'s error, leaving the output untouched.
#include <cstdlib>
#include <cstring>

#include <vorn_package/vorn_package.hpp>

#include "input.hpp"

namespace {

using namespace vorn_package;


// Fields are read in a fixed order, each consuming input. Braced and designated initializers
// evaluate left to right, so the order of takes inside one initializer is fixed too. count(n)
// gives 0 to n, and an exhausted input reads as zero, so most lists come out empty.
Application build(fuzz::Input& in) {
  Application app;
  app.compiler_version = in.text();
  for (unsigned t = in.count(4); t > 0; --t) {
    // Tiles, and the slices of bindings below, take numbers below 6, so they often repeat and
    // often match each other.
    TileImage tile{.physical_tile = in.take<std::uint8_t>() % 6u, .entry_point = in.address()};
    for (unsigned s = in.count(4); s > 0; --s) {
      Segment segment{.address = in.address(), .memory_size = in.take<std::uint8_t>(), .flags = in.take<std::uint8_t>()};
      // The data length is a byte capped at memory_size + 2, so data can run up to two bytes past
      // the memory size: memory_size 10 with a length byte of 200 gives 12 data bytes.
      segment.data.resize(std::min<std::size_t>(in.take<std::uint8_t>(), segment.memory_size + 2u));
      for (std::uint8_t& b : segment.data) b = in.take<std::uint8_t>();
      tile.segments.push_back(std::move(segment));
    }
    app.tiles.push_back(std::move(tile));
  }
  // Inputs, outputs and weights are read in that order, up to two bindings each, each with a
  // one-dimensional shape.
  for (auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (unsigned b = in.count(2); b > 0; --b) {
      Binding binding{.name = in.text(), .dtype = in.text(), .shape = {in.take<std::uint8_t>()}};
      for (unsigned s = in.count(2); s > 0; --s) {
        // A tile below 6, an address, a 16-bit value and a byte, in the order RegionSlice declares
        // them.
        binding.slices.push_back(RegionSlice{in.take<std::uint8_t>() % 6u, in.address(), in.take<std::uint16_t>(),
                                             in.take<std::uint8_t>()});
      }
      list->push_back(std::move(binding));
    }
  }
  HostExchange& ex = app.host_exchange;
  // Page numbers stay below 4, here and in the attach order, command page and host slices.
  for (unsigned p = in.count(3); p > 0; --p) ex.pages.push_back(HostPage{in.take<std::uint8_t>() % 4u, in.take<std::uint16_t>()});
  for (unsigned a = in.count(3); a > 0; --a) ex.attach_order.push_back(in.take<std::uint8_t>() % 4u);
  ex.command_page = in.take<std::uint8_t>() % 4u;
  ex.command_offset = in.take<std::uint16_t>();
  for (unsigned c = in.count(2); c > 0; --c) {
    HostCall call{.name = in.text(), .command = in.take<std::uint8_t>(), .invocations = in.take<std::uint8_t>() % 3u};
    for (auto* slices : {&call.inputs, &call.outputs}) {
      for (unsigned s = in.count(3); s > 0; --s) {
        // The third field of every HostSlice is zero.
        slices->push_back(HostSlice{in.take<std::uint8_t>() % 4u, in.take<std::uint16_t>(), 0, in.take<std::uint8_t>()});
      }
    }
    for (auto* ends : {&call.input_batch_ends, &call.output_batch_ends}) {
      // Batch ends stay below 5, so they may point past the slices that were read.
      for (unsigned e = in.count(3); e > 0; --e) ends->push_back(in.take<std::uint8_t>() % 5u);
    }
    ex.calls.push_back(std::move(call));
  }
  for (unsigned e = in.count(2); e > 0; --e) app.entry_points.push_back(EntryPoint{in.text(), in.take<std::uint8_t>(), 0});
  for (unsigned w = in.count(3); w > 0; --w) {
    // Masking with 0xfc clears the two low bits, so every value is a multiple of four; 0x37
    // becomes 0x34.
    app.device_config_writes.push_back(DeviceConfigWrite{in.take<std::uint8_t>() & 0xfcu, in.take<std::uint32_t>()});
  }
  for (unsigned p = in.count(2); p > 0; --p) {
    TileProfilePlan plan{.physical_tile = in.take<std::uint8_t>() % 6u};
    for (unsigned s = in.count(3); s > 0; --s) {
      // The index is the step's position, plus one when the byte is 255, so now and then a step's
      // index runs one ahead of its position and may equal the next step's.
      ProfileStep step{.local_index = static_cast<std::uint32_t>(plan.steps.size()) + (in.take<std::uint8_t>() == 255),
                       .operation = in.text(),
                       .kind = static_cast<ProfileStepKind>(in.take<std::uint8_t>() % 4),
                       .kernel = in.text()};
      for (unsigned m = in.count(2); m > 0; --m) step.metadata.push_back(ProfileMetadata{in.text(), in.text()});
      for (unsigned a = in.count(2); a > 0; --a) {
        step.exchange_activities.push_back(ProfileExchangeActivity{
            static_cast<ProfileExchangeActivityKind>(in.take<std::uint8_t>() % 3), in.take<std::uint32_t>(),
            in.take<std::uint32_t>()});
      }
      plan.steps.push_back(std::move(step));
    }
    app.profile_tiles.push_back(std::move(plan));
  }
  for (unsigned s = in.count(2); s > 0; --s) app.debug_symbols.push_back(DebugSymbol{in.text(), in.take<std::uint32_t>()});
  for (unsigned r = in.count(2); r > 0; --r) {
    // A first byte of 255 picks kWholeDeviceTile; any other value is discarded, and a second byte
    // gives a tile below 6.
    app.debug_regions.push_back(DebugRegion{in.take<std::uint8_t>() == 255 ? kWholeDeviceTile : in.take<std::uint8_t>() % 6u,
                                            in.address(), in.take<std::uint8_t>(), in.text()});
  }
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const Application app = build(in);
  // Written after a few bytes of its own, as a writer appending to a file.
  std::vector<std::uint8_t> out(in.take<std::uint8_t>() % 9, 0xee);
  // This copy of the prefix is kept to check that a refused write changes nothing.
  const std::vector<std::uint8_t> before = out;
  auto valid = app.validate();
  auto written = app.write(out);
  if (!valid) {
    // A refused write must report exactly the error that validate gave and leave out unchanged.
    if (written || !(written.error() == valid.error()) || out != before) std::abort();
    return 0;
  }
  if (!written) std::abort();
  // Only the bytes after the prefix are the package, so the write must have appended to out rather
  // than replaced it.
  std::span<const std::uint8_t> bytes = std::span<const std::uint8_t>(out).subspan(before.size());
  auto again = Application::read(bytes);
  if (!again || !(*again == app)) std::abort();
  auto view = PackageView::open(bytes);
  if (!view || !view->validate()) std::abort();
  auto viewed = view->to_application();
  if (!viewed || !(*viewed == app)) std::abort();
  // Tiles can share a physical number, in which case the same image is compared once for each of
  // them.
  for (const TileImage& tile : app.tiles) {
    auto a = app.tile_image(tile.physical_tile);
    auto b = view->tile_image(tile.physical_tile);
    if (a.has_value() != b.has_value() || (a ? *a != *b : !(a.error() == b.error()))) std::abort();
  }
  return 0;
}
