// The tool's commands, one line each in a table: a new command is its own
// file (commands/NAME.cpp, with its add_ function) and one line here. The
// tool's dispatch, its --help and its manual page are all made from the
// table, in its order.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/cli.hpp"

namespace cli {

struct CommandLine {
  std::string_view name;
  std::string_view summary;  // the one line --help lists
  // Adds the command's options (and what its --help and the manual say of
  // it beyond the summary) to its subcommand; the command to run.
  Command (*add)(CLI::App& command);
};

std::span<const CommandLine> command_table();

// The tool's command line: the options every command has, and a subcommand
// per line of the table.
struct ToolCommandLine {
  CLI::App app{"Inspect, validate, extract and profile vorn21 application packages", "vorn-package"};
  int verbosity = 0;
  unsigned jobs = 0;  // 0: every core the tool may run on
  bool quiet = false;
  std::vector<Command> commands;
};
std::unique_ptr<ToolCommandLine> make_command_line();

}  // namespace cli
