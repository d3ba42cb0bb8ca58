// validate: "PATH: ok" for each package, or the first rule it breaks.

#include <algorithm>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/cli.hpp"
#include "core/inputs.hpp"

namespace cli {
namespace {

int validate(const std::vector<std::string>& packages) {
  int status = 0;
  for (const std::string& path : packages) {
    try {
      open_valid_package(path);
      fmt::print("{}: ok\n", display(path));
    } catch (const CommandError& f) {
      // A verdict on the package goes with the others; trouble reading it
      // is an error of the tool, on stderr.
      if (f.status == kIoError) {
        std::fflush(stdout);
        fmt::print(stderr, "vorn-package: {}: {}\n", display(f.what), display(f.detail));
      } else {
        fmt::print("{}: {}\n", display(path), display(f.detail));
      }
      status = std::max(status, f.status);
    }
  }
  return status;
}

}  // namespace

Command add_validate(CLI::App& command) {
  auto packages = std::make_shared<std::vector<std::string>>();
  command.add_option("PACKAGE", *packages)->required();
  command.footer(
      "\"PATH: ok\" for each package, or the first rule it breaks (exit status 1).");
  return {&command, [packages] { return validate(*packages); }};
}

}  // namespace cli
