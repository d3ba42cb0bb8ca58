// Files the tool writes. A regular file is written unnamed (O_TMPFILE) in
// its target's directory and linked in over the target only once it is
// complete, so a full disk, a missing permission, a failure halfway, an
// interrupt or a SIGKILL never leaves half a file, a stray temporary file, or
// a harmed file of that name; the replaced file's mode (and owner, as root)
// carries over. A symlink is followed and its target replaced. A target that
// exists and is not a regular file (a FIFO, a device such as /dev/null) is
// written in place, and "-" is standard output. An output that is the same
// file as an input of the command is refused before anything is written.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

class Output {
 public:
  // Prepares the target; gzip-compresses when it ends in ".gz".
  explicit Output(std::string path);
  ~Output();  // drops what was written unless committed
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::string_view text);
  void write(std::span<const std::uint8_t> bytes) {
    write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // `n` zero bytes: a hole in a new file (as cp --sparse makes), written
  // out where the output is compressed, a pipe or a file written in place.
  void write_zeros(std::uint64_t n);
  // The output's first `n` bytes, mapped for writing in place (a message
  // built where it will be written, with no copy in memory), or empty where
  // the output is not a new file (standard output, a device, a compressed
  // file) or a file system cannot: then write() it. unmap(used) ends it,
  // keeping the first `used` bytes.
  std::span<std::uint8_t> map(std::uint64_t n);
  void unmap(std::uint64_t used);
  // Writes what is buffered; the target is not touched yet (a file written
  // in place or to standard output is complete).
  void finish();
  // finish(), then puts the file in place of the target.
  void commit();
  const std::string& path() const { return path_; }

 private:
  friend class OutputDirectory;
  enum class Kind { Replace, InPlace, Stdout };
  void flush();
  void write_through(const char* data, std::size_t size);
  // Gives the finished file a short name beside its target (Replace only).
  void stage();
  void discard() noexcept;
  [[noreturn]] void failed(int error);
  std::string path_;    // as given, for messages
  std::string target_;  // symlinks followed
  std::string dir_;
  std::string staged_;  // the file's name once staged
  Kind kind_ = Kind::Replace;
  bool unnamed_ = false;  // O_TMPFILE: no name until staged
  std::size_t slot_ = 0;  // in the registry that interrupts clean up
  int fd_ = -1;
  void* gz_ = nullptr;
  std::string buffer_;
  std::uint64_t written_ = 0;  // bytes given to write(), for -v
  bool hole_at_end_ = false;   // the file's length is set at finish()
  std::span<std::uint8_t> mapped_;  // by map(), until unmap()
  bool finished_ = false;
  bool committed_ = false;
  bool within_set_ = false;  // a file of an OutputDirectory: the directory's commit is the one that counts
  std::string shown_;        // its path as messages show it
};

// Bytes built where they will be written: `n` bytes of the output's
// mapping (Output::map). Where the output cannot be mapped (standard
// output, a compressed file), they are built in an unnamed scratch file in
// the temporary directory and copied out, so that a report of GBs takes
// the page cache rather than the process's memory; failing that, in memory.
// Zeroed and aligned for a Cap'n Proto message either way. keep(used) ends
// it, the first `used` bytes written.
class Placement {
 public:
  Placement(Output& output, std::uint64_t n);
  ~Placement();
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  std::span<std::uint8_t> bytes() const { return bytes_; }
  void keep(std::uint64_t used);

 private:
  enum class Where { Output, Scratch, Memory };
  Output& output_;
  Where where_ = Where::Output;
  std::vector<std::uint64_t> memory_;  // words
  std::span<std::uint8_t> bytes_;
};

// A Placement made when a library function asks for its bytes (its
// `place(size)` callback, which must not throw). A failure to make it (a
// full disk) is kept, and thrown by rethrow() once that function has
// returned: it is then told as the file's error, not as the library's.
class PlaceOnDemand {
 public:
  explicit PlaceOnDemand(Output& output) : output_(output) {}
  std::function<std::span<std::uint8_t>(std::uint64_t)> place();
  void rethrow() const;
  void keep(std::uint64_t used) { placement_->keep(used); }

 private:
  Output& output_;
  std::optional<Placement> placement_;
  std::exception_ptr failed_;
};

// A directory of files that appear together or not at all, whatever ends
// the command (a failure, a signal, a kill -9): the directory is the
// command's own. The new set is written into a hidden sibling,
// ".NAME.vp-partial", and takes the directory's place in one step (exchanged
// with the old directory, whose files then go). That sibling is the one
// place a killed run leaves anything, and the next run into the same
// directory clears it first. An existing directory that holds a file the
// command does not write is refused (its files are not the command's to
// replace); missing parents are made, and removed again on a failure.
class OutputDirectory {
 public:
  // `ours(name)`: whether a file of this name is one the command writes.
  OutputDirectory(std::string path, std::function<bool(std::string_view)> ours);
  ~OutputDirectory();
  OutputDirectory(const OutputDirectory&) = delete;
  OutputDirectory& operator=(const OutputDirectory&) = delete;

  // A file of the set, by its name in the directory.
  Output& add(const std::string& name);
  // The directory's path joined with a file's name, as messages show it.
  std::string path_of(const std::string& name) const;
  void commit();

 private:
  void abandon() noexcept;
  std::string path_;     // as given
  std::string target_;   // symlinks followed
  std::string partial_;  // the hidden sibling the set is written into
  std::vector<std::unique_ptr<Output>> outputs_;
  std::vector<std::string> created_;  // missing parents made, outermost first
  std::size_t slot_ = 0;              // in the registry that interrupts clean up
  bool committed_ = false;
};

void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// Removes the temporary files of an interrupted run (SIGINT, SIGTERM, SIGHUP)
// and makes a write past the file size limit fail with EFBIG instead of
// killing the process, so that it is reported and cleaned up like any other.
// A signal before an output is put in place changes nothing and ends the
// command by that signal (a shell shows 128 + N); from the moment an output
// is put in place, the command's outputs stand and it ends as it would have,
// its status unchanged by a signal that came too late.
void install_output_cleanup();

// Removes every named temporary file that exists right now; safe in a signal
// handler.
void remove_temporary_files() noexcept;

// Writes to standard output; a failed write ends the command with "write
// error: REASON" (exit 2).
void print_out(std::string_view text);

// Standard output as a command leaves it: flushed, and any error of a write
// to it reported ("write error: REASON", exit 2) rather than taken for
// success. Returns the exit status to use.
int close_stdout(int status);

}  // namespace cli
