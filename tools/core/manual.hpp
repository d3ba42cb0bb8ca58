// The manual page (roff, section 1) of a command line: made from the same
// CLI11 description that --help prints, so that it lists every command and
// option --help does and cannot fall behind it.
#pragma once

#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace cli {

// The page of `tool` and its subcommands: each command's summary, what its
// --help footer says, its positionals and options with what they take and
// their defaults; `version` heads the page.
std::string manual_page(const CLI::App& tool, std::string_view version);

}  // namespace cli
