// What a command prints: every write to standard output checked, a failed
// one an error of its own ("write error: REASON"), never a silent cut.
#pragma once

#include <string_view>

namespace cli {

// Writes to standard output; a failed write ends the command with "write
// error: REASON" (exit 2).
void print_out(std::string_view text);

// Standard output as a command leaves it: flushed, and any error of a write
// to it reported ("write error: REASON", exit 2) rather than taken for
// success. Returns the exit status to use.
int close_stdout(int status);

}  // namespace cli
