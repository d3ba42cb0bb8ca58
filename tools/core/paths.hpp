// Where an output's files go: the file a path names, a short name beside a
// target for a file on its way there, the mode a new file gets.
#pragma once

#include <string>
#include <sys/types.h>

namespace cli {

// The file a path names once symlinks are followed (a dangling link names
// the file it would create; a loop is left for opening it to report).
std::string follow_links(const std::string& path);
// A short, fresh name in `dir` (".vp-" and 8 letters), so that a target
// name of the system's full length still leaves room beside it.
std::string short_name(const std::string& dir);
// What the umask leaves of 0666.
mode_t new_file_mode();

}  // namespace cli
