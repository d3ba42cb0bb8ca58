/*
 * Builds the tool's command line from one X-macro list. Each entry both declares its add_NAME
 * function and becomes a row of kCommands, so the declarations, the table and the order of the
 * subcommands all come from the same lines. make_command_line sets up the options shared by every
 * command on the CLI11 app. It then adds one subcommand per row, in table order, and keeps the
 * Command that each add_ function returns. command_table hands the same rows to other code.
 */
#include "commands/table.hpp"

#include "core/options.hpp"

#include <fmt/format.h>

#include <vorn_package/version.hpp>

namespace cli {

// Each command: its name (its file is commands/NAME.cpp, defining
// add_NAME) and the one line --help lists; in the order --help lists them.
#define VORN_PACKAGE_COMMANDS(X) \
  X(inspect, "Summary of a package, like readelf") \
  X(validate, "Check packages: PATH: ok, or the first broken rule") \
  X(image, "Flat load image of a tile, like objcopy -O binary") \
  X(profile, "Make the profile report of a run") \
  X(report, "Summary of a profile report: per tile, per kind, top kernels") \
  X(compare, "What changed between two runs, the largest changes first") \
  X(history, "Runs over time: each key's cycles run by run, where they changed for good, a gate for CI") \
  X(imbalance, "Which tiles hold the others back, per phase of the run") \
  X(whatif, "What to speed up first: what each kernel would save on the run's critical path, barrier to barrier") \
  X(trace, "A trace for Perfetto (.pftrace) or any trace viewer (JSON)") \
  X(timeline, "SVG Gantt chart of a profile report") \
  X(diff, "Semantic difference of two packages (exit 1 when they differ)") \
  X(memory, "Where each tile's memory goes, the fullest tiles; of two packages, what changed") \
  X(tensors, "The bindings as tensors: listed, written to .npz, .npy or .safetensors, or set from such a file") \
  X(verify, "A run's outputs against a reference (.npz, .safetensors): mismatches, worst elements, their tiles") \
  X(html, "One self-contained HTML page of a run, to open offline") \
  X(example, "Write a demonstration package and the runtime output of a run")

// For X(inspect, ...) this expands to "Command add_inspect(CLI::App& command);", which each
// command's own file defines.
#define VORN_PACKAGE_DECLARE(name, summary) Command add_##name(CLI::App& command);
VORN_PACKAGE_COMMANDS(VORN_PACKAGE_DECLARE)
#undef VORN_PACKAGE_DECLARE

namespace {

// #name turns the identifier into a string, so X(profile, "...") becomes CommandLine{"profile",
// "Make the profile report of a run", add_profile}.
#define VORN_PACKAGE_LINE(name, summary) CommandLine{#name, summary, add_##name},
// The string_views point at string literals and the array has static storage, so the span from
// command_table stays valid for the whole run.
constexpr CommandLine kCommands[] = {VORN_PACKAGE_COMMANDS(VORN_PACKAGE_LINE)};
#undef VORN_PACKAGE_LINE
#undef VORN_PACKAGE_COMMANDS

}  // namespace

std::span<const CommandLine> command_table() { return kCommands; }

// The options write into tool's own fields (verbosity, jobs, quiet) through references. The heap
// object keeps those fields at a fixed address while the unique_ptr is moved around.
std::unique_ptr<ToolCommandLine> make_command_line() {
  auto tool = std::make_unique<ToolCommandLine>();
  CLI::App& app = tool->app;
  // Exactly one subcommand must be given.
  app.require_subcommand(1);
  app.set_version_flag("--version", fmt::format("vorn-package {}", vorn_package::version()),
                       "The version of the tool and its library");
  // A flag bound to an int counts how often it appears, so -vv sets verbosity to 2.
  app.add_flag("-v,--verbose", tool->verbosity, "Library events to stderr (-v: INFO, -vv: TRACE)");
  // Zero is kept out of the range, because jobs left at 0 stands for every core.
  app.add_option("-j,--jobs", tool->jobs,
                 "Threads for the work per tile (default: every core the tool may run on; the output is the "
                 "same for any number)")
      ->check(whole_number(1, 4096))
      ->option_text("N");
  app.add_flag("-q,--quiet", tool->quiet, "No progress on a terminal");
  // -v anywhere: before the command or after it (`validate -v APP`).
  app.fallthrough();
  app.footer(
      "vorn-package works on the two files of a vorn21 program: the application\n"
      "package a compiler writes and a loader reads, and the profile report made from\n"
      "the cycle counters of one of its runs.\n"
      "\n"
      "Every command that prints a table takes --format text|json|csv|markdown, and\n"
      "--json for short: text for a terminal, JSON for scripts, CSV (RFC 4180) for a\n"
      "spreadsheet, Markdown for a pull-request comment. Every file a command writes\n"
      "appears complete or not at all; -o - writes to standard output where a command\n"
      "can.\n"
      "\n"
      "Exit status: 0 on success; 1 an invalid file, or a verdict (validate, diff,\n"
      "verify, and the gates compare --fail-above, memory --min-free and\n"
      "--fail-above); 2 usage and I/O errors, a file that changed while it was read,\n"
      "and any trouble of a command whose 1 is a verdict.");
  // The rows are added in table order, so --help lists them in that order, and commands[i] belongs
  // to kCommands[i].
  for (const CommandLine& line : kCommands) {
    // CLI11 takes std::string, so the string_view name and summary are converted.
    CLI::App& command = *app.add_subcommand(std::string(line.name), std::string(line.summary));
    tool->commands.push_back(line.add(command));
  }
  return tool;
}

}  // namespace cli
