// example: writes the demonstration package and the runtime output of a run
// of it (demo.hpp), both or neither.

#include <algorithm>
#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/cli.hpp"
#include "core/options.hpp"
#include "demo/demo.hpp"
#include "core/output.hpp"

namespace cli {
namespace {

// "NAME=PCT" of --slow and --grow: a name of `names`, and a percentage
// above -100 and at most 10000.
std::pair<std::string, double> name_percent(const char* option, const char* what, const std::string& text,
                                            const std::vector<std::string>& names) {
  const auto equals = text.find('=');
  const std::string name = text.substr(0, equals);
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    fail(kIoError, option, fmt::format("unknown {} '{}'; the demonstration's: {}", what, name, fmt::join(names, ", ")));
  }
  double percent = 0;
  std::size_t used = 0;
  try {
    if (equals != std::string::npos) percent = std::stod(text.substr(equals + 1), &used);
  } catch (...) {
    used = 0;
  }
  if (equals == std::string::npos || used == 0 || used != text.size() - equals - 1 || !(percent > -100) ||
      percent > 10000) {
    fail(kIoError, option, fmt::format("'{}' is not {}=PERCENT (above -100, at most 10000)", text,
                                       std::string(what) == "kernel" ? "KERNEL" : "TENSOR"));
  }
  return {name, percent};
}

int example(const std::string& dir, const DemoOptions& options) {
  const std::uint32_t tiles = options.tiles, steps = options.steps;
  // Checked before anything is made.
  if (tiles == 0 || tiles > kDemoMaxTiles) {
    fail(kIoError, "--tiles", fmt::format("{} is not between 1 and {} (the device's tiles)", tiles, kDemoMaxTiles));
  }
  if (steps == 0 || steps > kDemoMaxSteps) {
    fail(kIoError, "--steps", fmt::format("{} is not between 1 and {}", steps, kDemoMaxSteps));
  }
  if (options.corrupt_tile && *options.corrupt_tile >= tiles) {
    fail(kIoError, "--corrupt-tile", fmt::format("{} is not one of the {} tiles", *options.corrupt_tile, tiles));
  }
  const auto made = make_demo(options);
  if (!made) fail(kIoError, "--grow", made.error());
  const Demo& demo = **made;
  auto reference = write_tensor_file(demo.reference(), TensorFileKind::Npz);
  if (!reference) fail("example", reference.error());
  // The files or none: the directory is the command's own. The package and
  // the runtime output are made where they are written, a tile at a time.
  OutputDirectory files(dir, [](std::string_view name) {
    return name == "app.vpkg" || name == "runtime_output.bin" || name == "reference.npz";
  });
  PlaceOnDemand package_bytes(files.add("app.vpkg"));
  auto written = write_package(demo, package_bytes.place());
  package_bytes.rethrow();
  if (!written) fail("example", written.error());
  package_bytes.keep(*written);
  Output& output_file = files.add("runtime_output.bin");
  const std::uint64_t output_size = demo.runtime_output_size();
  Placement output_bytes(output_file, output_size);
  demo.write_runtime_output(output_bytes.bytes());
  output_bytes.keep(output_size);
  files.add("reference.npz").write(*reference);
  files.commit();
  const std::string package = files.path_of("app.vpkg"), output = files.path_of("runtime_output.bin");
  fmt::print("{}: {} tiles, {} profiled steps per tile ({} bytes)\n{}: runtime output of the run ({} bytes){}\n", package,
             tiles, steps, *written, output, output_size,
             options.corrupt_tile ? fmt::format(", its logits wrong on tile {}", *options.corrupt_tile) : "");
  fmt::print("{}: the outputs the program should give\n", files.path_of("reference.npz"));
  const auto stragglers = demo_stragglers(tiles, options.seed);
  if (!stragglers.empty()) {
    fmt::print("planted stragglers, slow in turn by epoch: tile {}\n", fmt::join(stragglers, ", tile "));
  }
  return 0;
}

}  // namespace

Command add_example(CLI::App& tool) {
  struct Options {
    std::string out;
    DemoOptions demo;
    std::vector<std::string> slow, grow;
  };
  auto o = std::make_shared<Options>();
  auto* command = tool.add_subcommand("example", "Write a demonstration package and the runtime output of a run");
  command->add_option("-o,--output", o->out, "Directory")->required();
  command->add_option("--tiles", o->demo.tiles, "Tiles")
      ->check(whole_number(1, kDemoMaxTiles))
      ->capture_default_str();
  command->add_option("--steps", o->demo.steps, "Profiled steps per tile (three per superstep)")
      ->check(whole_number(1, kDemoMaxSteps))
      ->capture_default_str();
  command->add_option("--seed", o->demo.seed, "Seed of the made-up times: another run of the program")
      ->check(whole_number(0, UINT32_MAX))
      ->capture_default_str();
  command->add_option("--slow", o->slow, "KERNEL=PCT: that kernel PCT percent slower (repeatable)");
  command->add_option("--grow", o->grow, "TENSOR=PCT: that tensor PCT percent larger in tile memory (repeatable)");
  command->add_option("--corrupt-tile", o->demo.corrupt_tile, "A run whose logits are wrong where this tile holds them");
  return {command, [o] {
            std::vector<std::string> kernels;
            for (std::string_view k : demo_kernels()) kernels.emplace_back(k);
            for (const std::string& s : o->slow) {
              auto slow = name_percent("--slow", "kernel", s, kernels);
              if (slow.first == demo_barrier_kernel()) {
                fail(kIoError, "--slow", fmt::format("{} is the wait for the slowest tile, not work of its own", slow.first));
              }
              o->demo.slow.insert(std::move(slow));
            }
            for (const std::string& g : o->grow) o->demo.grow.insert(name_percent("--grow", "tensor", g, demo_tensors()));
            return example(o->out, o->demo);
          }};
}

}  // namespace cli
