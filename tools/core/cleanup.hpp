// What an interrupted run leaves behind: nothing. Files and directories of
// outputs not yet in place are registered here, in fixed slots a signal
// handler reads without allocating or locking, and an interrupt (SIGINT,
// SIGTERM, SIGHUP) removes them before it ends the command.
#pragma once

#include <cstddef>

namespace cli {

// Removes the temporary files of an interrupted run and makes a write past
// the file size limit fail with EFBIG instead of killing the process, so
// that it is reported and cleaned up like any other. A signal before an
// output is put in place changes nothing and ends the command by that
// signal (a shell shows 128 + N); from the moment an output is put in
// place, the command's outputs stand and it ends as it would have, its
// status unchanged by a signal that came too late.
void install_output_cleanup();

// Removes every named temporary file that exists right now; safe in a signal
// handler.
void remove_temporary_files() noexcept;

// A named temporary file (its path must live until unregistered), or a
// directory being filled with a set of files; the slot (0: none left, the
// file is then not cleaned up on an interrupt, and everything else holds).
std::size_t register_temporary(const char* path);
void unregister_temporary(std::size_t& slot);
std::size_t register_partial(const char* path);
void unregister_partial(std::size_t& slot);

// Empties a directory of files and removes it, with system calls only (safe
// in a signal handler).
void remove_directory_of_files(const char* path) noexcept;

// The moment an output is put in place. The interrupting signals are held
// from here on: once an output is in place, the command's result stands,
// and a signal that comes later no longer ends it. One that came before is
// taken now, before anything is put in place: it ends the command (the
// handler removes what was written) and nothing changes.
void commit_point();

}  // namespace cli
