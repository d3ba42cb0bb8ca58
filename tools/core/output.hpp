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

#include "core/sink.hpp"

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
  void open_sinks();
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
  std::unique_ptr<DescriptorSink> file_;
  std::unique_ptr<GzipSink> gzip_;  // over file_, for a ".gz" output
  Sink* sink_ = nullptr;            // where the buffer goes: gzip_ or file_
  std::string buffer_;
  std::uint64_t written_ = 0;  // bytes given to write(), for -v
  bool hole_at_end_ = false;   // the file's length is set at finish()
  std::span<std::uint8_t> mapped_;  // by map(), until unmap()
  bool finished_ = false;
  bool committed_ = false;
  bool within_set_ = false;  // a file of an OutputDirectory: the directory's commit is the one that counts
  std::string shown_;        // its path as messages show it
};

// The whole of a file, written as an Output.
void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace cli
