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
#include <memory>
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
  // Writes what is buffered; the target is not touched yet (a file written
  // in place or to standard output is complete).
  void finish();
  // finish(), then puts the file in place of the target.
  void commit();
  const std::string& path() const { return path_; }

 private:
  friend class OutputSet;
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
  bool finished_ = false;
  bool committed_ = false;
};

// Several files that appear together or not at all: each is written as it
// comes, and all are put in place at the end; if any step fails, every
// target is left as it was and directories the set created are removed.
class OutputSet {
 public:
  OutputSet() = default;
  ~OutputSet();
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;

  // Creates `path` and its missing parents, removed again unless committed.
  void directory(const std::string& path);
  Output& add(std::string path);
  void commit();

 private:
  void remove_directories() noexcept;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::vector<std::string> created_;  // parents first
  bool committed_ = false;
};

void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// Removes the temporary files of an interrupted run (SIGINT, SIGTERM, SIGHUP)
// and makes a write past the file size limit fail with EFBIG instead of
// killing the process, so that it is reported and cleaned up like any other.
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
