// vorn-package: inspect, validate, extract and profile vorn21 application
// packages, and show their profile reports. Each command is in a file of its
// own and joins the tool through its line in the command table
// (commands/table.hpp).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <vorn_package/jobs.hpp>

#include "core/cli.hpp"
#include "core/inputs.hpp"
#include "core/output.hpp"
#include "core/progress.hpp"
#include "core/cleanup.hpp"
#include "core/standard_output.hpp"
#include "commands/table.hpp"
#include "render/text.hpp"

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

// The line and status of an error that ends a command. What was printed
// goes first; a failure to print it was the error, or is overtaken by it.
int report(const cli::Command& command, const cli::CommandError& e) {
  cli::clear_progress();
  std::fflush(stdout);
  std::clearerr(stdout);
  fmt::print(stderr, "vorn-package: {}: {}\n", cli::display(e.what), cli::display(e.detail));
  const bool verdict = command.exits == cli::Exits::Verdict || (command.verdict_asked && *command.verdict_asked);
  return verdict ? cli::kIoError : e.status;
}

// Whether an input changed while it was read: then that change explains
// whatever failure came after it (an error made of what the file held once
// it changed), and is the error reported.
std::optional<int> changed_input(const cli::Command& command) {
  cli::clear_progress();
  try {
    cli::check_inputs();
  } catch (cli::CommandError& changed) {
    return report(command, changed);
  }
  return std::nullopt;
}

// Runs a command; whatever ends it early is one line on stderr, with text
// from files escaped, and its exit status.
int run(const cli::Command& command) {
  using namespace cli;
  // Whatever ends the command, the progress line is gone before its output
  // ends or its message is printed.
  struct ClearProgress {
    ~ClearProgress() { clear_progress(); }
  } clear;
  try {
    const int status = command.run();
    // An answer made while an input changed is no answer.
    check_inputs();
    return status;
  } catch (CommandError& e) {
    if (auto changed = changed_input(command)) return *changed;
    return report(command, e);
  } catch (const std::filesystem::filesystem_error& e) {
    if (auto changed = changed_input(command)) return *changed;
    fmt::print(stderr, "vorn-package: {}\n", display(e.what()));
    return kIoError;
  } catch (const std::system_error& e) {
    if (auto changed = changed_input(command)) return *changed;
    // {fmt} reports a failed write to standard output this way.
    std::clearerr(stdout);
    fmt::print(stderr, "vorn-package: write error: {}\n", e.code().message());
    return kIoError;
  } catch (const std::bad_alloc&) {
    if (auto changed = changed_input(command)) return *changed;
    fmt::print(stderr, "vorn-package: out of memory\n");
    return kIoError;
  } catch (const std::exception& e) {
    // Cap'n Proto's exceptions among them: a record copied out of an input
    // that changed since its view checked it.
    if (auto changed = changed_input(command)) return *changed;
    fmt::print(stderr, "vorn-package: {}\n", display(e.what()));
    return kIoError;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cli;
  auto tool = make_command_line();
  try {
    tool->app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return tool->app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return tool->app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return tool->app.exit(e);
  } catch (const CLI::ParseError& e) {
    fmt::print(stderr, "vorn-package: {}\nRun 'vorn-package --help' for usage.\n", e.what());
    return kIoError;
  }

  install_output_cleanup();
  vorn_package::install_fault_guard();
  if (tool->verbosity > 0) show_events(tool->verbosity);
  if (tool->jobs > 0) vorn_package::set_jobs(tool->jobs);
  show_progress(tool->quiet || tool->verbosity > 0);
  set_verbose(tool->verbosity > 0);

  const Command* chosen = nullptr;
  for (const Command& command : tool->commands) {
    if (*command.app) chosen = &command;
  }
  if (chosen == nullptr) return kIoError;
  const auto started = std::chrono::steady_clock::now();
  const int status = close_stdout(run(*chosen));
  if (tool->verbosity > 0) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    fmt::print(stderr, "INFO vorn-package: {} ended with exit status {} after {:.3f} s\n", chosen->app->get_name(),
               status, took.count());
  }
  return status;
}
