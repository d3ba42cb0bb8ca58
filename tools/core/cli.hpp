// How the commands of the vorn-package tool join it, end in an error and say
// what they do (-v); its exit statuses. Each command lives in a file of its
// own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <vorn_package/vorn_package.hpp>

#include <vorn_package/text.hpp>

namespace CLI {
class App;
}

namespace cli {

using namespace vorn_package;

// A name from a file (or a path a user gave) as a terminal shows it: the
// library's terminal_text, escapes and all.
inline std::string display(std::string_view text) { return terminal_text(text); }

// The tool's exit statuses: 0 success; 1 a verdict (a gate that failed,
// packages that differ) or an invalid file; 2 trouble (usage, I/O). A
// command whose 1 is a verdict (Exits::Verdict) exits 2 on an error of any
// kind, so that a script never takes trouble for the verdict; main() applies
// this, and nothing else remaps a status.
inline constexpr int kSuccess = 0;
inline constexpr int kInvalid = 1;
inline constexpr int kVerdict = 1;
inline constexpr int kIoError = 2;

// Ends a command: printed as "vorn-package: <what>: <detail>" with the exit
// status (kInvalid or kIoError).
struct CommandError {
  int status;
  std::string what;
  std::string detail;
};

[[noreturn]] void fail(int status, std::string what, std::string detail);
// An error of the operating system is an I/O error; every other kind says
// the input is invalid. A damaged file is described as such (describe()),
// with the reader's own description added at -v.
[[noreturn]] void fail(std::string what, const PackageError& error);
void set_verbose(bool verbose);
bool verbose();

// What a command does, for -v: one line on stderr, "INFO vorn-package: ...".
template <class... Args>
void note(fmt::format_string<Args...> format, Args&&... args) {
  if (verbose()) fmt::print(stderr, "INFO vorn-package: {}\n", fmt::format(format, std::forward<Args>(args)...));
}

// A command: its subcommand of the tool, what runs it once the command line
// is parsed (its exit status), and what its errors exit with.
enum class Exits {
  ByKind,   // an invalid file 1, trouble 2
  Verdict,  // 1 is the command's verdict: any error 2, like diff(1)
};
struct Command {
  CLI::App* app;
  std::function<int()> run;
  Exits exits = Exits::ByKind;
  // An option that asks for a verdict of a command that otherwise has none
  // (history --fail-on-change): while it is set, the command exits as
  // Exits::Verdict.
  std::shared_ptr<const bool> verdict_asked;
};


}  // namespace cli
