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
#include "core/placement.hpp"
#include "core/output_directory.hpp"

namespace cli {
namespace {

// The kernel or tensor of a --slow or --grow: one of the demonstration's.
void check_name(const char* option, const char* what, const std::string& name,
                const std::vector<std::string>& names) {
  // A linear search over the demonstration's names; on a miss the command fails under the given
  // option, and the message lists every accepted name so the user can pick one.
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    fail(kIoError, option,
         fmt::format("unknown {} '{}'; the demonstration's: {}", what, display(name), fmt::join(names, ", ")));
  }
}

// Every option is checked before make_demo runs, so a bad --tiles, --steps or --corrupt-tile fails
// before any demonstration is built or any file is opened.
int example(const std::string& dir, const DemoOptions& options) {
  const std::uint32_t tiles = options.tiles, steps = options.steps;
  // Checked before anything is made.
  if (tiles == 0 || tiles > kDemoMaxTiles) {
    fail(kIoError, "--tiles", fmt::format("{} is not between 1 and {} (the device's tiles)", tiles, kDemoMaxTiles));
  }
  if (steps == 0 || steps > kDemoMaxSteps) {
    fail(kIoError, "--steps", fmt::format("{} is not between 1 and {}", steps, kDemoMaxSteps));
  }
  // The corrupt tile counts from zero: with --tiles 4, tiles 0 to 3 are accepted and 4 is refused.
  if (options.corrupt_tile && *options.corrupt_tile >= tiles) {
    fail(kIoError, "--corrupt-tile", fmt::format("{} is not one of the {} tiles", *options.corrupt_tile, tiles));
  }
  const auto made = make_demo(options);
  // A demonstration that cannot be made is reported against --grow.
  if (!made) fail(kIoError, "--grow", made.error());
  const Demo& demo = **made;
  // The reference is encoded in memory before the output directory exists, so a failure here stops
  // the command before any of its files is made.
  auto reference = write_tensor_file(demo.reference(), TensorFileKind::Npz);
  if (!reference) fail("example", reference.error());
  // The files or none: the directory is the command's own. The package and
  // the runtime output are made where they are written, a tile at a time.
  OutputDirectory files(dir, [](std::string_view name) {
    // The directory's predicate accepts exactly the three names this command adds to it.
    return name == "app.vpkg" || name == "runtime_output.bin" || name == "reference.npz";
  });
  PlaceOnDemand package_bytes(files.add("app.vpkg"));
  auto written = write_package(demo, package_bytes.place());
  // rethrow runs before the result of write_package is checked, so a failure while placing the
  // package's bytes is raised ahead of write_package's own error.
  package_bytes.rethrow();
  if (!written) fail("example", written.error());
  // Only the byte count write_package reports is kept of what was placed.
  package_bytes.keep(*written);
  Output& output_file = files.add("runtime_output.bin");
  // The runtime output's size is known before it is written, so its placement is made at exactly
  // that size and filled in place.
  const std::uint64_t output_size = demo.runtime_output_size();
  Placement output_bytes(output_file, output_size);
  demo.write_runtime_output(output_bytes.bytes());
  output_bytes.keep(output_size);
  files.add("reference.npz").write(*reference);
  // The commit comes after all three files are added; the paths and sizes below are printed only
  // once the files are in place.
  files.commit();
  const std::string package = files.path_of("app.vpkg"), output = files.path_of("runtime_output.bin");
  // The note about wrong logits is added only when --corrupt-tile was given.
  fmt::print("{}: {} tiles, {} profiled steps per tile ({} bytes)\n{}: runtime output of the run ({} bytes){}\n",
             display(package), tiles, steps, *written, display(output), output_size,
             options.corrupt_tile ? fmt::format(", its logits wrong on tile {}", *options.corrupt_tile) : "");
  fmt::print("{}: the outputs the program should give\n", display(files.path_of("reference.npz")));
  // The planted stragglers follow from the tile count and the seed alone; the line is printed only
  // when there are some.
  const auto stragglers = demo_stragglers(tiles, options.seed);
  if (!stragglers.empty()) {
    fmt::print("planted stragglers, slow in turn by epoch: tile {}\n", fmt::join(stragglers, ", tile "));
  }
  return 0;
}

}  // namespace

Command add_example(CLI::App& command) {
  struct Options {
    std::string out;
    DemoOptions demo;
    std::vector<std::string> slow, grow;
  };
  // The options live in a shared pointer: CLI11 writes into them while parsing, and the callback,
  // which runs after parsing, owns a copy of the pointer.
  auto o = std::make_shared<Options>();
  command.add_option("-o,--output", o->out, "Directory")->required();
  command.add_option("--tiles", o->demo.tiles, "Tiles")
      ->check(whole_number(1, kDemoMaxTiles))
      ->capture_default_str();
  command.add_option("--steps", o->demo.steps, "Profiled steps per tile (three per superstep)")
      ->check(whole_number(1, kDemoMaxSteps))
      ->capture_default_str();
  command.add_option("--seed", o->demo.seed, "Seed of the made-up times: another run of the program")
      ->check(whole_number(0, UINT32_MAX))
      ->capture_default_str();
  command.add_option("--slow", o->slow, "KERNEL=PCT: that kernel PCT percent slower (repeatable)");
  command.add_option("--grow", o->grow, "TENSOR=PCT: that tensor PCT percent larger in tile memory (repeatable)");
  command.add_option("--corrupt-tile", o->demo.corrupt_tile, "A run whose logits are wrong where this tile holds them");
  command.footer(
      "A demonstration package, the runtime output of a run of it, and the outputs\n"
      "the program should give (reference.npz). --seed makes another run of the same\n"
      "program, --slow one with a kernel slower, --grow one with a tensor larger,\n"
      "--corrupt-tile one whose logits are wrong on that tile.");
  return {&command, [o] {
            std::vector<std::string> kernels;
            for (std::string_view k : demo_kernels()) kernels.emplace_back(k);
            // Each --slow is split into a kernel and a percent between -100 and 10000, then
            // checked against the demonstration's kernels.
            for (KeyPercent& slow : key_percents("--slow", "KERNEL", o->slow, -100, 10000)) {
              check_name("--slow", "kernel", slow.key, kernels);
              // The barrier kernel only waits for the slowest tile, so slowing it on its own is
              // refused.
              if (slow.key == demo_barrier_kernel()) {
                fail(kIoError, "--slow", fmt::format("{} is the wait for the slowest tile, not work of its own", slow.key));
              }
              o->demo.slow.emplace(std::move(slow.key), slow.percent);
            }
            for (KeyPercent& grow : key_percents("--grow", "TENSOR", o->grow, -100, 10000)) {
              // Tensors are checked against demo_tensors() as returned; kernels are first copied
              // into strings because demo_kernels() yields views.
              check_name("--grow", "tensor", grow.key, demo_tensors());
              o->demo.grow.emplace(std::move(grow.key), grow.percent);
            }
            return example(o->out, o->demo);
          }};
}

}  // namespace cli
