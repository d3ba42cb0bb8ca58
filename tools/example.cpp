// example: writes the demonstration package and the runtime output of a run
// of it (demo.hpp), both or neither.

#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli.hpp"
#include "demo.hpp"
#include "output.hpp"

namespace cli {
namespace {

// Builds the demo in memory, serialises the package, and writes both files through one OutputSet,
// so that commit makes them appear together. Any failure before commit ends the command through
// fail.
int example(const std::string& dir, std::uint32_t tiles, std::uint32_t steps) {
  if (tiles == 0) fail(kIoError, "--tiles", "must be at least 1");
  const Demo demo = make_demo(tiles, steps);
  std::error_code ec;
  // Succeeds when the directory already exists. An error comes back through ec rather than as an
  // exception.
  std::filesystem::create_directories(dir, ec);
  if (ec) fail(kIoError, dir, ec.message());
  std::vector<std::uint8_t> bytes;
  if (auto written = demo.app.write(bytes); !written) fail("example", written.error());
  const std::string package = (std::filesystem::path(dir) / "app.vpkg").string();
  const std::string output = (std::filesystem::path(dir) / "runtime_output.bin").string();
  OutputSet files;
  files.add(package).write(bytes);
  files.add(output).write(demo.runtime_output);
  files.commit();
  fmt::print("{}: {} tiles, {} profiled steps per tile ({} bytes)\n{}: runtime output of the run ({} bytes)\n", package,
             tiles, steps, bytes.size(), output, demo.runtime_output.size());
  return 0;
}

}  // namespace

Command add_example(CLI::App& tool) {
  struct Options {
    std::string out;
    std::uint32_t tiles = 4, steps = 8;
  };
  // The options live in a shared_ptr because the parser writes them during parsing, and the
  // returned lambda reads them later, after add_example has returned.
  auto o = std::make_shared<Options>();
  auto* command = tool.add_subcommand("example", "Write a demonstration package and runtime output");
  command->add_option("-o,--output", o->out, "Directory")->required();
  command->add_option("--tiles", o->tiles, "Tiles")->capture_default_str();
  command->add_option("--steps", o->steps, "Profiled steps per tile")->capture_default_str();
  return {command, [o] { return example(o->out, o->tiles, o->steps); }};
}

}  // namespace cli
