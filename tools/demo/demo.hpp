// The demonstration run of `vorn-package example`: a package and the runtime
// output of one run of it, made up but shaped as the device runs programs.
// Every tile runs the same supersteps (compute, then synchronization, then
// exchange; `phase` numbers the superstep, `epoch` groups four); compute
// times vary from tile to tile, one of a few planted stragglers is slower in
// each epoch, and synchronization lasts until the slowest tile arrives.
// Tile 1's cycle counter wraps during the run.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorn_package/package_in_place.hpp>
#include <vorn_package/vorn_package.hpp>

namespace cli {

// The demonstration's bounds: the device's tiles, and steps enough for a
// long run.
inline constexpr std::uint32_t kDemoMaxTiles = 1472;
inline constexpr std::uint32_t kDemoMaxSteps = 20000;

struct DemoOptions {
  std::uint32_t tiles = 4;
  std::uint32_t steps = 8;  // per tile; three per superstep
  std::uint32_t seed = 21;
  // Kernels made slower, by this many percent of their compute time.
  std::map<std::string, double> slow;
  // Tensors made larger, by this many percent.
  std::map<std::string, double> grow;
  // A run whose outputs are wrong in the elements this tile holds.
  std::optional<std::uint32_t> corrupt_tile;
};

// The demonstration: its package made a tile at a time as it is written
// (a run of 20000 steps is several GB of records), and its runtime output.
class Demo : public vorn_package::PackageSource {
 public:
  virtual std::uint64_t runtime_output_size() const = 0;
  // The logits, then the cycle counters; into `out` of runtime_output_size().
  virtual void write_runtime_output(std::span<std::uint8_t> out) const = 0;
  // The outputs the program should give: the logits.
  virtual const std::vector<vorn_package::Tensor>& reference() const = 0;
};

// The logits: a row of this many f32 per tile, each row on its own tile.
inline constexpr std::uint32_t kDemoLogitsPerTile = 16;

// Refused (why, in a line) when a --grow leaves a tensor without room.
std::expected<std::unique_ptr<Demo>, std::string> make_demo(const DemoOptions& options);
// The kernels the demonstration uses.
std::vector<std::string_view> demo_kernels();
// The kernel of the synchronizations: their time is the wait for the slowest
// tile, which no --slow can make longer.
std::string_view demo_barrier_kernel();
// The tensors of the demonstration's memory (weights w.*, activations act.*).
std::vector<std::string> demo_tensors();
// The planted stragglers, slow in turn from epoch to epoch.
std::vector<std::uint32_t> demo_stragglers(std::uint32_t tiles, std::uint32_t seed);

}  // namespace cli
