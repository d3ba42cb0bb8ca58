#include "demo/demo.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <array>
#include <numeric>
#include <random>

#include <fmt/format.h>

namespace cli {

using namespace vorn_package;

namespace {

// The kernels of the demonstration program: the compute kernels its
// supersteps choose from, and those of synchronization and exchange.
constexpr std::array<std::string_view, 5> kComputeKernels = {"gemm_f32_accumulate", "conv2d_f16", "softmax_f32",
                                                             "layernorm_f16", "attention_f16"};
constexpr std::string_view kSyncKernel = "barrier";
constexpr std::string_view kExchangeKernel = "exchange_send";

constexpr std::uint32_t kSuperstepsPerEpoch = 4;
constexpr double kStragglerSlowdown = 0.35;  // a straggler's compute takes this much longer
constexpr double kTileSpread = 0.10;          // compute times vary this much from tile to tile

// The program's tensors in tile memory: weights (bindings sliced over
// tiles) and activations (regions of the same name on many tiles).
struct Tensor {
  std::string_view name;
  bool weight;
  std::uint32_t min_bytes, max_bytes;  // per tile
  std::uint32_t every;                 // on every n-th tile
};
constexpr std::array<Tensor, 5> kTensors = {{{"w.embed", true, 24 << 10, 24 << 10, 1},
                                             {"w.attn", true, 96 << 10, 160 << 10, 1},
                                             {"w.mlp", true, 96 << 10, 128 << 10, 2},
                                             {"act.attn", false, 32 << 10, 96 << 10, 1},
                                             {"act.mlp", false, 16 << 10, 128 << 10, 1}}};
constexpr std::uint32_t kTensorBase = 0x51000;  // above the code, data and I/O

// A weight slice's values: f16 of magnitude 1/32 to 1/2 and either sign,
// drawn from a generator seeded by the weight and the tile, so that a
// weight's values do not depend on the run's seed or on the other weights.
// Four values a draw: device-scale packages hold hundreds of MB of them.
std::vector<std::uint8_t> weight_values(std::size_t weight, std::uint32_t tile, std::uint32_t bytes) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull * (weight + 1) ^ (std::uint64_t{tile} << 20) ^ 0xf16f16ull;
  auto next = [&state] {  // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  // Each draw makes four halves, its 16-bit lanes from the lowest: sign and
  // mantissa from the lane, an exponent of 10 to 13 (2^-5 to 2^-2) from two
  // of its bits. The lanes are made at once (the exponent's sum stays within
  // its lane), and a whole draw stored as little-endian bytes.
  auto halves = [](std::uint64_t draw) {
    return (draw & 0x83ff83ff83ff83ffull) | ((draw & 0x0c000c000c000c00ull) + 0x2800280028002800ull);
  };
  std::vector<std::uint8_t> data(bytes);
  std::size_t at = 0;
  for (; at + 8 <= bytes; at += 8) {
    std::uint64_t h = halves(next());
    if constexpr (std::endian::native == std::endian::big) h = std::byteswap(h);
    std::memcpy(data.data() + at, &h, 8);
  }
  for (std::uint64_t h = at < bytes ? halves(next()) : 0; at < bytes; ++at, h >>= 8) {
    data[at] = static_cast<std::uint8_t>(h);
  }
  return data;
}

// A weight's slice on a tile: a segment whose values weight_values() makes
// when the tile is written.
struct WeightSegment {
  std::uint32_t weight;  // among the weights of kTensors
  std::uint32_t address, size;
};

// Tile memory like a compiled program's: the tensors from kTensorBase up, a
// heap above them and a stack at the top of the window, sizes varying from
// tile to tile, a few tiles filled to over 90 % by a spill buffer. The heap
// and a spill buffer are cut to the room there is; a tensor that --grow
// left without room is refused (what was asked is not what would be made).
// The weights' segments go to `segments`, a list per tile.
std::expected<void, std::string> lay_out_memory(Application& app, std::uint32_t tiles, const DemoOptions& options,
                                                std::vector<std::vector<WeightSegment>>& segments) {
  std::mt19937 random(options.seed * 7919u + 17u);
  segments.assign(tiles, {});
  std::vector<Binding> weights;
  std::vector<std::uint64_t> offsets;
  for (const Tensor& t : kTensors) {
    if (t.weight) {
      weights.push_back(Binding{.name = std::string(t.name), .dtype = "f16", .shape = {}});
      offsets.push_back(0);
    }
  }
  std::vector<std::uint32_t> full(tiles > 8 ? 3 : 0);
  for (std::uint32_t& f : full) f = static_cast<std::uint32_t>(random() % tiles);
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    const std::uint32_t stack = (16 + random() % 25) << 10;
    const std::uint32_t top = kTileMemoryEnd - stack;
    std::uint32_t cursor = kTensorBase;
    std::uint64_t planned = kTensorBase;  // where the cursor would be with nothing grown
    std::string cut;  // the first tensor without the room it asked for, and why
    auto place = [&](std::uint64_t wanted, std::string_view name) -> std::uint32_t {
      const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, top - cursor)) & ~63u;
      if (size < (wanted & ~std::uint64_t{63}) && cut.empty() && !name.empty()) {
        cut = fmt::format("{} needs {} bytes and finds {}", name, wanted & ~std::uint64_t{63}, top - cursor);
      }
      cursor += size;
      return size;
    };
    std::size_t w = 0;
    for (const Tensor& t : kTensors) {
      const std::uint32_t wanted = t.min_bytes + static_cast<std::uint32_t>(random() % (t.max_bytes - t.min_bytes + 1));
      const std::size_t index = t.weight ? w++ : 0;
      if (tile % t.every != 0) continue;
      double grow = 1.0;
      if (auto g = options.grow.find(std::string(t.name)); g != options.grow.end()) grow += g->second / 100.0;
      const std::uint32_t start = cursor;
      planned += wanted & ~63u;
      const std::uint32_t size = place(static_cast<std::uint64_t>(wanted * grow), t.name);
      if (size == 0) continue;
      if (t.weight) {
        weights[index].slices.push_back(RegionSlice{tile, start, offsets[index], size});
        offsets[index] += size;
        segments[tile].push_back(WeightSegment{static_cast<std::uint32_t>(index), start, size});
      } else {
        app.debug_regions.push_back(DebugRegion{tile, start, size, std::string(t.name)});
      }
    }
    const std::uint32_t heap_start = cursor;
    const std::uint32_t heap_bytes = (8 + random() % 57) << 10;
    planned += heap_bytes;
    // The heap, like a spill buffer, takes what room is left.
    if (std::uint32_t heap = place(heap_bytes, "")) app.debug_regions.push_back({tile, heap_start, heap, "heap"});
    if (!cut.empty()) {
      return std::unexpected(fmt::format("the grown tensors do not fit tile {}'s memory: {}", tile, cut));
    }
    if (std::find(full.begin(), full.end(), tile) != full.end()) {
      // Filled to 92 to 97 % of the window as the program was before any
      // --grow, so that growth shows on the fullest tiles.
      const std::uint64_t target = kTileMemorySize / 100 * (92 + random() % 6);
      const std::uint64_t used = (planned - kTileMemoryBase) + stack;
      const std::uint32_t spill_start = cursor;
      if (std::uint32_t spill = target > used ? place(target - used, "") : 0; spill > 0) {
        app.debug_regions.push_back({tile, spill_start, spill, "act.spill"});
      }
    }
    app.debug_regions.push_back({tile, top, stack, "stack"});
  }
  for (std::size_t i = 0; i < weights.size(); ++i) {
    weights[i].shape = {static_cast<std::uint32_t>(offsets[i] / 2)};
    app.weights.push_back(std::move(weights[i]));
  }
  return {};
}

}  // namespace

std::vector<std::string> demo_tensors() {
  std::vector<std::string> names;
  for (const Tensor& t : kTensors) names.emplace_back(t.name);
  return names;
}

std::string_view demo_barrier_kernel() { return kSyncKernel; }

std::vector<std::string_view> demo_kernels() {
  std::vector<std::string_view> kernels(kComputeKernels.begin(), kComputeKernels.end());
  kernels.push_back(kSyncKernel);
  kernels.push_back(kExchangeKernel);
  return kernels;
}

std::vector<std::uint32_t> demo_stragglers(std::uint32_t tiles, std::uint32_t seed) {
  std::mt19937 random(seed ^ 0x5eed);
  const std::uint32_t count = std::min<std::uint32_t>(3, std::max<std::uint32_t>(1, tiles / 4));
  std::vector<std::uint32_t> all(tiles);
  std::iota(all.begin(), all.end(), 0u);
  std::shuffle(all.begin(), all.end(), random);
  all.resize(tiles > 1 ? count : 0);
  return all;
}

namespace {

// The program: supersteps of compute, synchronization and exchange, the
// same on every tile.
struct Superstep {
  std::string_view kernel;
  std::uint32_t compute;   // cycles of a typical tile
  std::uint32_t exchange;  // cycles of the exchange, alike on all tiles
};

std::vector<Superstep> plan_program(std::uint32_t supersteps, std::mt19937& random) {
  std::vector<Superstep> program;
  for (std::uint32_t p = 0; p < supersteps; ++p) {
    Superstep s;
    s.kernel = kComputeKernels[random() % kComputeKernels.size()];
    s.compute = 2000 + random() % 18000;
    s.exchange = 800 + random() % 3200;
    program.push_back(s);
  }
  return program;
}

// Each tile's compute time in each superstep: spread from tile to tile, the
// planted straggler of the epoch slower, a --slow kernel slower on all.
// Tile t's time in superstep p is at [t * supersteps + p].
std::vector<std::uint32_t> compute_times(const DemoOptions& options, const std::vector<Superstep>& program,
                                         std::mt19937& random) {
  const std::uint32_t tiles = options.tiles, supersteps = static_cast<std::uint32_t>(program.size());
  const std::vector<std::uint32_t> stragglers = demo_stragglers(tiles, options.seed);
  std::vector<std::uint32_t> compute(std::size_t{tiles} * supersteps);
  std::uniform_real_distribution<double> spread(-kTileSpread, kTileSpread);
  for (std::uint32_t p = 0; p < supersteps; ++p) {
    const Superstep& s = program[p];
    double factor = 1.0;
    if (auto slow = options.slow.find(std::string(s.kernel)); slow != options.slow.end()) factor += slow->second / 100.0;
    for (std::uint32_t t = 0; t < tiles; ++t) {
      double time = s.compute * factor * (1.0 + spread(random));
      const std::uint32_t epoch = p / kSuperstepsPerEpoch;
      if (!stragglers.empty() && stragglers[epoch % stragglers.size()] == t) time *= 1.0 + kStragglerSlowdown;
      compute[std::size_t{t} * supersteps + p] = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(time));
    }
  }
  return compute;
}

// The run's times: how long step i of tile t lasts. The synchronization
// waits for the slowest tile of the superstep; the exchange is as long on
// every tile, so the tiles leave each synchronization together and stay in
// lockstep, as on the device.
class Timing {
 public:
  Timing(std::vector<Superstep> program, std::vector<std::uint32_t> times, std::uint32_t tiles)
      : program_(std::move(program)), compute_(std::move(times)), slowest_(program_.size()) {
    for (std::uint32_t t = 0; t < tiles; ++t) {
      for (std::size_t p = 0; p < program_.size(); ++p) slowest_[p] = std::max(slowest_[p], compute(t, p));
    }
  }
  const Superstep& superstep(std::uint32_t p) const { return program_[p]; }
  std::uint32_t duration(std::uint32_t i, std::uint32_t t) const {
    const std::uint32_t p = i / 3;
    switch (i % 3) {
      case 0: return compute(t, p);
      case 1: return slowest_[p] - compute(t, p) + 60;
      default: return program_[p].exchange;
    }
  }

 private:
  std::uint32_t compute(std::uint32_t t, std::size_t p) const { return compute_[t * program_.size() + p]; }
  std::vector<Superstep> program_;
  std::vector<std::uint32_t> compute_;
  std::vector<std::uint32_t> slowest_;  // per superstep, over the tiles
};

// Step i as every tile plans it: all of it but an exchange's activities,
// which take the tile's own time (tile_step() adds them).
ProfileStep step_shape(std::uint32_t i, const Timing& timing) {
  const std::uint32_t p = i / 3;
  const Superstep& s = timing.superstep(p);
  const std::uint32_t layer = p / 3;
  ProfileStep step{.local_index = i, .phase = p, .epoch = p / kSuperstepsPerEpoch};
  switch (i % 3) {
    case 0:
      step.kind = ProfileStepKind::Compute;
      step.kernel = s.kernel;
      step.operation = fmt::format("layer{}.{}", layer, s.kernel.substr(0, s.kernel.find('_')));
      step.metadata = {{"reason", "OperatorKernel"}};
      break;
    case 1:
      step.kind = ProfileStepKind::Synchronization;
      step.kernel = kSyncKernel;
      step.operation = fmt::format("layer{}.sync", layer);
      step.metadata = {{"reason", "Barrier"}};
      break;
    default:
      step.kind = ProfileStepKind::Exchange;
      step.kernel = kExchangeKernel;
      step.operation = fmt::format("layer{}.exchange", layer);
      step.metadata = {{"reason", "OperatorKernel"}};
      step.exchange_event_cycles = 40;
      break;
  }
  return step;
}

// Step i of tile t, from its shape.
ProfileStep tile_step(const ProfileStep& shape, std::uint32_t t, const Timing& timing) {
  ProfileStep step = shape;
  if (step.kind == ProfileStepKind::Exchange) {
    const std::uint32_t duration = timing.duration(step.local_index, t);
    step.exchange_activities = {{ProfileExchangeActivityKind::Send, 10, duration / 2},
                                {ProfileExchangeActivityKind::PartnerBusy, duration / 2, duration - 10}};
  }
  return step;
}

// What every demonstration package holds besides its tiles: its bindings,
// host exchange, entry point, configuration writes and debug map.
constexpr std::uint32_t kLogitsAddress = 0x4f100;
constexpr std::uint32_t kEmbeddingAddress = 0x50000;

// f32 and f16 bits of a value (the f16 rounded to nearest, of values well
// inside its range).
void put_f32(std::vector<std::uint8_t>& out, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

std::uint16_t f16_bits(float v) {
  const auto f = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t sign = (f >> 16) & 0x8000;
  const int exponent = static_cast<int>((f >> 23) & 0xff) - 127 + 15;
  std::uint32_t mantissa = f & 0x7fffff;
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);  // tiny: zero
  std::uint32_t h = sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  if ((mantissa & 0x1fff) > 0x1000 || ((mantissa & 0x1fff) == 0x1000 && (h & 1))) ++h;
  return static_cast<std::uint16_t>(h);
}

// What the program computes: a row of logits per tile, the same for every
// run of it (a seed changes times, not results).
vorn_package::Tensor demo_logits(std::uint32_t tiles) {
  std::mt19937 random(0x5eed);
  std::normal_distribution<float> value(0.0f, 2.0f);
  vorn_package::Tensor logits{.name = "logits", .type = vorn_package::ElementType::F32, .shape = {tiles, kDemoLogitsPerTile}};
  for (std::uint32_t i = 0; i < tiles * kDemoLogitsPerTile; ++i) put_f32(logits.data, value(random));
  return logits;
}

// A tile that computed wrong: every other element of its row off by a
// little more than the tolerances allow, one far off.
void corrupt_row(std::vector<std::uint8_t>& logits, std::uint32_t tile) {
  for (std::uint32_t j = 0; j < kDemoLogitsPerTile; j += 2) {
    const std::size_t at = (std::size_t{tile} * kDemoLogitsPerTile + j) * 4;
    float v;
    std::memcpy(&v, logits.data() + at, 4);
    v = j == 0 ? v + 8.0f : v * 1.001f + 0.001f;
    std::memcpy(logits.data() + at, &v, 4);
  }
}

// The embedding's seeded values, in a segment of tile 0 under its slice.
Segment embedding_values() {
  std::mt19937 random(0xe3bed);
  std::normal_distribution<float> value(0.0f, 0.5f);
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 64 * 8; ++i) {
    const std::uint16_t h = f16_bits(value(random));
    data.push_back(static_cast<std::uint8_t>(h));
    data.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return Segment{kEmbeddingAddress, 1024, std::move(data), 6};
}

void add_program_frame(Application& app, std::uint32_t tiles, std::uint32_t steps, Binding cycles) {
  const std::uint64_t row_bytes = 4 * kDemoLogitsPerTile, logits_bytes = row_bytes * tiles;
  Binding logits{.name = "logits", .dtype = "f32", .shape = {tiles, kDemoLogitsPerTile}};
  for (std::uint32_t t = 0; t < tiles; ++t) logits.slices.push_back({t, kLogitsAddress, t * row_bytes, row_bytes});
  app.inputs = {Binding{.name = "tokens", .dtype = "u32", .shape = {16}, .slices = {{0, 0x4f000, 0, 64}}}};
  app.outputs = {std::move(logits), std::move(cycles)};
  app.weights = {Binding{.name = "embedding", .dtype = "f16", .shape = {64, 8}, .slices = {{0, kEmbeddingAddress, 0, 1024}}}};
  // The host's page of outputs: the logits, then the counters a page further.
  const std::uint64_t counters_at = 4096 + (logits_bytes + 4095) / 4096 * 4096;
  app.host_exchange = HostExchange{
      .startup_mark = 1,
      .command_page = 0,
      .command_offset = 0,
      .pages = {{0, 4096}, {1, (counters_at + 4ull * tiles * (steps + 1) + 4095) / 4096 * 4096}},
      .attach_order = {0, 1},
      .calls = {HostCall{.name = "infer", .command = 2, .phases = 2,
                         .inputs = {{1, 0, 0, 64}},
                         .outputs = {{1, 4096, 0, logits_bytes},
                                     {1, counters_at, logits_bytes, 4ull * tiles * (steps + 1)}},
                         .invocations = 1, .input_batch_ends = {1}, .output_batch_ends = {1, 2}}}};
  app.entry_points = {EntryPoint{"main", 1, 0}};
  app.device_config_writes = {{0x4018, 0xc000000d}, {0x401c, 1}};
  app.debug_symbols = {{"_start", 0x4c000}, {"main_loop", 0x4c200}};
  app.debug_regions = {{kWholeDeviceTile, 0x4c000, 0x1000, "code"}, {0, 0x4e000, 0x2000, "data"}};
}

// The demonstration as a package source: the frame and the run's times
// held, each tile's segments and plan made when asked for.
class DemoRun final : public Demo {
 public:
  DemoRun(const DemoOptions& options, Application frame, Timing timing, std::vector<std::vector<std::uint8_t>> code,
          std::vector<std::uint32_t> first_counters, std::vector<std::vector<WeightSegment>> weights,
          vorn_package::Tensor logits)
      : tiles_(options.tiles),
        steps_(options.steps),
        corrupt_tile_(options.corrupt_tile),
        frame_(std::move(frame)),
        timing_(std::move(timing)),
        code_(std::move(code)),
        first_counters_(std::move(first_counters)),
        weights_(std::move(weights)),
        embedding_(embedding_values()),
        reference_{std::move(logits)} {
    // Every tile plans the same steps: each step's texts are made once,
    // not once per tile and write.
    shapes_.reserve(steps_);
    for (std::uint32_t i = 0; i < steps_; ++i) shapes_.push_back(step_shape(i, timing_));
  }

  const Application& frame() const override { return frame_; }
  std::size_t tile_count() const override { return tiles_; }
  std::size_t plan_count() const override { return tiles_; }

  TileImage tile(std::size_t index) const override {
    const auto t = static_cast<std::uint32_t>(index);
    TileImage tile{.physical_tile = t,
                   .entry_point = 0x4c000,
                   .command_address = 0x4d000,
                   .diagnostic_address = 0x4d100,
                   .segments = {Segment{0x4c000, 4096, code_[t], 5}, Segment{0x4e000, 0x2000, {1, 2, 3, 4}, 6}}};
    if (t == 0) tile.segments.push_back(embedding_);
    for (const WeightSegment& w : weights_[t]) {
      tile.segments.push_back(Segment{w.address, w.size, weight_values(w.weight, t, w.size), 4});
    }
    return tile;
  }

  TileProfilePlan plan(std::size_t index) const override {
    const auto t = static_cast<std::uint32_t>(index);
    TileProfilePlan plan{.physical_tile = t};
    plan.steps.reserve(steps_);
    for (const ProfileStep& shape : shapes_) plan.steps.push_back(tile_step(shape, t, timing_));
    return plan;
  }

  std::uint64_t runtime_output_size() const override {
    return reference_[0].data.size() + 4ull * tiles_ * (steps_ + 1);
  }

  void write_runtime_output(std::span<std::uint8_t> out) const override {
    std::vector<std::uint8_t> logits = reference_[0].data;
    if (corrupt_tile_ && *corrupt_tile_ < tiles_) corrupt_row(logits, *corrupt_tile_);
    std::memcpy(out.data(), logits.data(), logits.size());
    std::uint8_t* at = out.data() + logits.size();
    auto put = [&at](std::uint32_t c) {
      for (int shift = 0; shift < 32; shift += 8) *at++ = static_cast<std::uint8_t>(c >> shift);
    };
    for (std::uint32_t t = 0; t < tiles_; ++t) {
      std::uint32_t cycle = first_counters_[t];
      put(cycle);
      for (std::uint32_t i = 0; i < steps_; ++i) put(cycle += timing_.duration(i, t));
    }
  }

  const std::vector<vorn_package::Tensor>& reference() const override { return reference_; }

 private:
  std::uint32_t tiles_, steps_;
  std::optional<std::uint32_t> corrupt_tile_;
  Application frame_;
  Timing timing_;
  std::vector<std::vector<std::uint8_t>> code_;  // per tile
  std::vector<std::uint32_t> first_counters_;     // per tile
  std::vector<std::vector<WeightSegment>> weights_;
  Segment embedding_;
  std::vector<vorn_package::Tensor> reference_;
  std::vector<ProfileStep> shapes_;  // step i as every tile plans it
};

}  // namespace

std::expected<std::unique_ptr<Demo>, std::string> make_demo(const DemoOptions& options) {
  const std::uint32_t tiles = options.tiles, steps = options.steps;
  std::mt19937 random(options.seed);
  Application frame;
  frame.compiler_version = "vorn-package example";
  Binding cycles{.name = std::string(kCycleBinding), .dtype = "u32", .shape = {tiles * (steps + 1)}};
  // Draws that once made the outputs' bytes: kept, so that the made-up
  // times of a seed stay those of earlier releases.
  for (int i = 0; i < 64; ++i) random();
  vorn_package::Tensor logits = demo_logits(tiles);
  std::vector<Superstep> program = plan_program((steps + 2) / 3, random);
  // A slower exchange is as much slower on every tile: lockstep holds.
  if (auto slow = options.slow.find(std::string(kExchangeKernel)); slow != options.slow.end()) {
    for (Superstep& s : program) {
      s.exchange = std::max<std::uint32_t>(20, static_cast<std::uint32_t>(s.exchange * (1.0 + slow->second / 100.0)));
    }
  }
  std::vector<std::uint32_t> compute = compute_times(options, program, random);
  std::vector<std::vector<std::uint8_t>> code(tiles, std::vector<std::uint8_t>(4096));
  std::vector<std::uint32_t> first_counters(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    for (std::uint8_t& b : code[t]) b = static_cast<std::uint8_t>(random());
    // One tile's counter starts just below 2^32 and wraps during the run.
    first_counters[t] = t == 1 ? 0xffffff00u : static_cast<std::uint32_t>(random() % 100000);
    cycles.slices.push_back(RegionSlice{t, 0x4d200, std::uint64_t{t} * 4 * (steps + 1), 4ull * (steps + 1)});
  }
  add_program_frame(frame, tiles, steps, std::move(cycles));
  std::vector<std::vector<WeightSegment>> weights;
  if (auto laid = lay_out_memory(frame, tiles, options, weights); !laid) return std::unexpected(laid.error());
  return std::make_unique<DemoRun>(options, std::move(frame), Timing(std::move(program), std::move(compute), tiles),
                                   std::move(code), std::move(first_counters), std::move(weights), std::move(logits));
}

}  // namespace cli
