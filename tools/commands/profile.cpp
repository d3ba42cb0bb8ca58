// profile: the profile report of a run, from its package and the runtime
// output that holds the cycle counters.

#include <exception>
#include <memory>
#include <span>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/cli.hpp"
#include "core/options.hpp"
#include "core/inputs.hpp"
#include "core/output.hpp"

namespace cli {
namespace {

int profile(const std::string& path, const std::string& runtime_output, std::uint64_t clock_hz,
            const std::string& out) {
  auto package = open_valid_package(path);
  Input output(runtime_output);
  // The report is written in order as its tiles are built, a tile per
  // thread at a time, never as records of the whole run: large writes to a
  // file, standard output or the compressor alike.
  Output file(out);
  std::exception_ptr write_failed;  // the file's error, told as the file's
  auto written = stream_profile_report(package->view, output.bytes(), clock_hz,
                                       [&](std::span<const std::uint8_t> bytes) {
                                         try {
                                           file.write(bytes);
                                           return true;
                                         } catch (...) {
                                           write_failed = std::current_exception();
                                           return false;
                                         }
                                       });
  if (write_failed) std::rethrow_exception(write_failed);
  if (!written) fail(runtime_output, written.error());
  // A runtime output of another length is most likely of another package,
  // or cut short: the counters were found, but say so. Said only once the
  // inputs are known to have held still, as a guess from a file changing
  // under the reader would be noise before its error.
  std::uint64_t expected = 0;
  for (BindingView binding : package->view.outputs()) {
    expected = __builtin_add_overflow(expected, binding_size(binding), &expected) ? UINT64_MAX : expected;
  }
  std::size_t tiles = package->view.profile_tiles().size(), samples = 0;
  for (TileProfilePlanView plan : package->view.profile_tiles()) samples += plan.steps().size();
  check_inputs();
  if (output.bytes().size() != expected) {
    fmt::print(stderr, "vorn-package: warning: {}: {} bytes, but {}'s outputs take {}; is it a run of this package?\n",
               display(runtime_output), output.bytes().size(), display(path), expected);
  }
  file.commit();
  if (out != "-") {
    fmt::print("{}: {} tiles, {} samples at {} Hz\n", display(out), tiles, samples, clock_hz);
  }
  return 0;
}

}  // namespace

Command add_profile(CLI::App& command) {
  struct Options {
    std::string package, runtime_output, out;
    std::uint64_t clock_hz = 0;
  };
  auto o = std::make_shared<Options>();
  command.add_option("PACKAGE", o->package)->required();
  command.add_option("RUNTIME_OUTPUT", o->runtime_output)->required();
  command.add_option("--clock-hz", o->clock_hz, "Clock frequency of the cycle counters")
      ->check(whole_number(1, UINT64_MAX))
      ->required();
  command.add_option("-o,--output", o->out, "Report file")->required();
  command.footer(
      "The profile report of a run, from the cycle counters in its runtime output and\n"
      "the package's profiling plans.");
  return {&command, [o] { return profile(o->package, o->runtime_output, o->clock_hz, o->out); }};
}

}  // namespace cli
