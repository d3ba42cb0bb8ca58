/*
 * Builds a made-up application and its runtime output from one fixed-seed generator, so equal
 * arguments give equal bytes. Each tile gets random code, a plan of random steps, and a counter
 * for each step boundary. The runtime output holds 64 random logit bytes followed by each tile's
 * counters. The other fields are fixed apart from sizes scaling with tiles and steps.
 */
#include "demo.hpp"

#include <random>

#include <fmt/format.h>

namespace cli {

using namespace vorn_package;

Demo make_demo(std::uint32_t tiles, std::uint32_t steps) {
  // Every value is drawn from this one generator in sequence, so adding or reordering a draw
  // changes everything after it.
  std::mt19937 random(21);
  Application app;
  app.compiler_version = "vorn-package example";
  const std::uint32_t logits_bytes = 64;
  // There are steps + 1 counters per tile: the start, then the end of each step.
  Binding cycles{.name = std::string(kCycleBinding), .dtype = "u32", .shape = {tiles * (steps + 1)}};
  std::vector<std::uint8_t> runtime_output(logits_bytes);
  for (std::uint8_t& b : runtime_output) b = static_cast<std::uint8_t>(random());
  const char* kernels[] = {"gemm_f32_accumulate", "softmax_f32", "layernorm_f16", "exchange_send", "barrier"};
  for (std::uint32_t t = 0; t < tiles; ++t) {
    std::vector<std::uint8_t> code(4096);
    for (std::uint8_t& b : code) b = static_cast<std::uint8_t>(random());
    app.tiles.push_back(TileImage{.physical_tile = t,
                                  .entry_point = 0x4c000,
                                  .command_address = 0x4d000,
                                  .diagnostic_address = 0x4d100,
                                  .segments = {Segment{0x4c000, 4096, code, 5}, Segment{0x4e000, 0x2000, {1, 2, 3, 4}, 6}}});
    TileProfilePlan plan{.physical_tile = t};
    // One tile's counter starts just below 2^32 and wraps during the run.
    std::uint32_t cycle = t == 1 ? 0xffffff00u : static_cast<std::uint32_t>(random() % 100000);
    std::vector<std::uint32_t> counters{cycle};
    for (std::uint32_t i = 0; i < steps; ++i) {
      auto kind = static_cast<ProfileStepKind>(random() % 4);
      // Step 5, for example, gets phase 2, epoch 1 and operation "layer1.op2".
      ProfileStep step{.local_index = i,
                       .phase = i / 2,
                       .epoch = i / 4,
                       .operation = fmt::format("layer{}.op{}", i / 3, i % 3),
                       .kind = kind,
                       .kernel = kernels[random() % 5],
                       .metadata = {{"reason", "OperatorKernel"}},
                       .exchange_event_cycles = kind == ProfileStepKind::Exchange ? 40u : 0u};
      // Each duration is 200 to 5199 cycles. Since cycle is 32-bit, tile 1's counter, which starts
      // 256 below 2^32, wraps once its steps add up to 256 cycles.
      std::uint32_t duration = 200 + random() % 5000;
      if (kind == ProfileStepKind::Exchange) {
        // With duration 1000, these are {10, 500} and {500, 990}.
        step.exchange_activities = {{ProfileExchangeActivityKind::Send, 10, duration / 2},
                                    {ProfileExchangeActivityKind::PartnerBusy, duration / 2, duration - 10}};
      }
      plan.steps.push_back(std::move(step));
      cycle += duration;
      counters.push_back(cycle);
    }
    app.profile_tiles.push_back(std::move(plan));
    // Tile t's counters start t * 4 * (steps + 1) bytes into the binding; with 3 steps, tile 2's
    // 16 bytes start at 32.
    cycles.slices.push_back(RegionSlice{t, 0x4d200, std::uint64_t{t} * 4 * (steps + 1), 4ull * (steps + 1)});
    for (std::uint32_t c : counters) {
      // Each counter is written as 4 little-endian bytes.
      for (int shift = 0; shift < 32; shift += 8) runtime_output.push_back(static_cast<std::uint8_t>(c >> shift));
    }
  }
  app.inputs = {Binding{.name = "tokens", .dtype = "u32", .shape = {16}, .slices = {{0, 0x4f000, 0, 64}}}};
  app.outputs = {Binding{.name = "logits", .dtype = "u8", .shape = {logits_bytes}, .slices = {{0, 0x4f100, 0, logits_bytes}}},
                 std::move(cycles)};
  app.weights = {Binding{.name = "embedding", .dtype = "f16", .shape = {64, 8}, .slices = {{0, 0x50000, 0, 1024}}}};
  // The size of page 1 is rounded up to whole 4096-byte pages: 2 tiles and 3 steps give 8192 + 32
  // = 8224, so 12288.
  app.host_exchange = HostExchange{
      .startup_mark = 1,
      .command_page = 0,
      .command_offset = 0,
      .pages = {{0, 4096}, {1, (8192 + 4ull * tiles * (steps + 1) + 4095) / 4096 * 4096}},
      .attach_order = {0, 1},
      .calls = {HostCall{.name = "infer", .command = 2, .phases = 2,
                         .inputs = {{1, 0, 0, 64}},
                         .outputs = {{1, 4096, 0, logits_bytes}, {1, 8192, logits_bytes, 4ull * tiles * (steps + 1)}},
                         .invocations = 1, .input_batch_ends = {1}, .output_batch_ends = {1, 2}}}};
  app.entry_points = {EntryPoint{"main", 1, 0}};
  app.device_config_writes = {{0x4018, 0xc000000d}, {0x401c, 1}};
  app.debug_symbols = {{"_start", 0x4c000}, {"main_loop", 0x4c200}};
  app.debug_regions = {{kWholeDeviceTile, 0x4c000, 0x1000, "code"}, {0, 0x4e000, 0x2000, "data"}};

  return Demo{std::move(app), std::move(runtime_output)};
}

}  // namespace cli
