// Files the tool writes. Each goes to a temporary file beside its target and
// is renamed over the target only once it is complete, so a full disk, a
// missing permission, a failure halfway or an interrupt never leaves half a
// file behind or harms an existing file of that name.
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
  // Creates the temporary file; gzip-compresses when the target ends in ".gz".
  explicit Output(std::string path);
  ~Output();  // removes the temporary file unless committed
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::string_view text);
  void write(std::span<const std::uint8_t> bytes) {
    write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Writes what is buffered and closes the temporary file; the target is not
  // touched yet.
  void finish();
  // finish(), then renames the temporary file over the target.
  void commit();
  const std::string& path() const { return path_; }

 private:
  void flush();
  void write_through(const char* data, std::size_t size);
  void discard() noexcept;
  std::string path_;
  std::string temp_;
  std::size_t slot_ = 0;  // in the registry that interrupts clean up
  int fd_ = -1;
  void* gz_ = nullptr;
  std::string buffer_;
  bool finished_ = false;
  bool committed_ = false;
};

// Several files that appear together or not at all: each is finished as it
// is written, and all are renamed over their targets at the end.
class OutputSet {
 public:
  Output& add(std::string path);
  void commit();

 private:
  std::vector<std::unique_ptr<Output>> outputs_;
};

void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// Removes the temporary files of an interrupted run (SIGINT, SIGTERM, SIGHUP)
// and makes a write past the file size limit fail with EFBIG instead of
// killing the process, so that it is reported and cleaned up like any other.
void install_output_cleanup();

// Removes every temporary file that exists right now; safe in a signal
// handler.
void remove_temporary_files() noexcept;

}  // namespace cli
