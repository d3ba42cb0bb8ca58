// vorn-package: inspect, validate, extract and profile vorn21 application
// packages, and show their profile reports. Each command is in a file of its
// own and joins the tool through its add_ function (cli.hpp).

#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli.hpp"
#include "inputs.hpp"
#include "output.hpp"

namespace {

// The library's events on stderr, one line each.
void show_events(int verbosity) {
  using namespace vorn_package;
  log::set_sink(
      [](const log::Event& e) {
        std::string line = fmt::format("{} {}: {}", log::to_string(e.level), e.target, e.message);
        for (const log::Field& f : e.fields) {
          if (auto* n = std::get_if<std::uint64_t>(&f.value)) {
            line += fmt::format(" {}={}", f.name, *n);
          } else {
            line += fmt::format(" {}={}", f.name, cli::json_string(std::get<std::string_view>(f.value)));
          }
        }
        fmt::print(stderr, "{}\n", line);
      },
      verbosity > 1 ? log::Level::Trace : log::Level::Info);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cli;
  CLI::App tool{"Inspect, validate, extract and profile vorn21 application packages", "vorn-package"};
  tool.require_subcommand(1);
  tool.set_version_flag("--version", fmt::format("vorn-package {}", vorn_package::version()),
                        "The version of the tool and its library");
  int verbosity = 0;
  tool.add_flag("-v,--verbose", verbosity, "Library events to stderr (-v: INFO, -vv: TRACE)");
  const Command commands[] = {add_inspect(tool),  add_validate(tool), add_image(tool),   add_profile(tool),
                              add_report(tool),   add_compare(tool),  add_imbalance(tool), add_trace(tool),
                              add_timeline(tool), add_diff(tool),     add_example(tool)};

  try {
    tool.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return tool.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return tool.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return tool.exit(e);
  } catch (const CLI::ParseError& e) {
    fmt::print(stderr, "vorn-package: {}\nRun 'vorn-package --help' for usage.\n", e.what());
    return kIoError;
  }

  install_output_cleanup();
  install_input_guard();
  if (verbosity > 0) show_events(verbosity);

  try {
    for (const Command& command : commands) {
      if (*command.app) return command.run();
    }
  } catch (const CommandError& e) {
    std::fflush(stdout);
    fmt::print(stderr, "vorn-package: {}: {}\n", e.what, e.detail);
    return e.status;
  } catch (const std::exception& e) {
    fmt::print(stderr, "vorn-package: {}\n", e.what());
    return kIoError;
  }
  return kIoError;
}
