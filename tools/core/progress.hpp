// How far a long command is, on stderr when it is a terminal: what it is
// doing, how far, the time left. Nothing is shown in a pipe, a file, under
// --quiet, or before the command has run about a second; the line is
// cleared when its step ends and before any message.
#pragma once

#include <cstdint>
#include <string_view>

namespace cli {

// Shows the library's progress, and the tool's own (progress()), from now
// on when stderr is a terminal and `quiet` is false: the steps of the
// thread that calls this, the command's own, and no other's.
void show_progress(bool quiet);

// `done` of `total` tiles of `task`; done == total ends the step and clears
// its line.
void progress(std::string_view task, std::uint64_t done, std::uint64_t total);

// Clears the progress line, if one is shown.
void clear_progress();

}  // namespace cli
