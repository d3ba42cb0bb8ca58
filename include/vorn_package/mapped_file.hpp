#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include <vorn_package/error.hpp>
#include <vorn_package/export.hpp>

namespace vorn_package {

// A file's bytes, mapped read-only (open) or read into memory (read). Either
// way they are aligned for a view or a reader to decode in place. Whatever
// is obtained from bytes() (spans, views, their spans) is valid as long as
// the MappedFile lives. Move-only.
//
// Which to use: open() maps the file, so opening costs nothing and a view
// touches only the pages it reads, which is what makes views of large
// packages cheap. But a mapping shows the file as it is now: if another
// process shortens the file while it is open (a `cp` over it, a job that
// rewrites a report in place), touching bytes past the new end raises
// SIGBUS, which ends the process unless it handles the signal. For files
// that may change while they are open, use read(): it copies the whole file
// into memory once, and what was read stays valid whatever happens to the
// file. Files written by rename (as every output of our tool) never shrink
// in place, and are safe to map.
//
// With open(), the kernel is told not to read around the pages touched, so
// that a view reading scattered metadata brings in only those pages; a long
// span about to be read in full is announced with will_need(). A file that
// is not a regular file (a pipe, a terminal) is read into memory instead.
// The most a file that is not a regular file (a pipe, a device) is read
// to: past it, open() and read() fail with EFBIG ("File too large").
inline constexpr std::size_t kMaxStreamBytes = std::size_t{2} << 30;

// How much of a file that is not a regular file (a pipe, a device) is read:
// all of it up to its end (at most kMaxStreamBytes), or the one Cap'n Proto
// message at its start, up to the end its framing announces. A stream that
// carries a message is read no further: /dev/zero or a producer that never
// stops then ends at once instead of filling memory, and a framing that
// announces more than kMaxStreamBytes is refused before anything is read.
enum class StreamExtent { ToEnd, OneMessage };

class VORN_PACKAGE_EXPORT MappedFile {
 public:
  // Io on failure (missing, unreadable, a directory).
  [[nodiscard]] static std::expected<MappedFile, PackageError> open(const std::filesystem::path& path);
  [[nodiscard]] static std::expected<MappedFile, PackageError> open(const std::filesystem::path& path,
                                                                    StreamExtent extent);
  // The same bytes read into memory instead of mapped. Io on failure.
  [[nodiscard]] static std::expected<MappedFile, PackageError> read(const std::filesystem::path& path);
  [[nodiscard]] static std::expected<MappedFile, PackageError> read(const std::filesystem::path& path,
                                                                    StreamExtent extent);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

  // Whether what was read still is the file's content: for a mapping, Io
  // (EIO) "changed while being read" when the file is now shorter than the
  // mapping, was written since it was opened, or lost a page under a fault
  // that the fault guard absorbed. Bytes read into memory never change.
  // Whoever reads a mapping and is about to give an answer asks this first:
  // a file shortened under a reader reads as zeros (the tail of its last
  // page, and every page the guard replaced), which views take for absent
  // fields, so an answer made of them would look sound.
  [[nodiscard]] std::expected<void, PackageError> check_unchanged() const noexcept;

 private:
  MappedFile(const std::uint8_t* data, std::size_t size, bool mapped) noexcept
      : data_(data), size_(size), mapped_(mapped) {}
  void release() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;  // else owned heap memory (or nothing, when empty)
  // A mapping only: the file, kept open to see whether it changes, what it
  // was when mapped, and its place among the guarded mappings.
  int fd_ = -1;
  std::int64_t mtime_ns_ = 0;
  std::size_t guard_slot_ = 0;
};

// Makes a fault on a mapped file's lost pages survivable, for programs that
// map files another process may shorten (a tool, an interpreter). Without it
// such a fault (SIGBUS) ends the process. With it, a fault inside a live
// MappedFile's mapping puts zeros over the lost page, marks the file as
// changed (check_unchanged() then fails) and lets the read go on; any other
// SIGBUS goes to the handler installed before, or ends the process as it
// would have. Idempotent; call it again after another SIGBUS handler was
// installed (a debugger's, Python's faulthandler) to be in front again.
VORN_PACKAGE_EXPORT void install_fault_guard() noexcept;

// Copies `from` to `to` (from.size() bytes) under the fault guard: for bytes
// that may lie in a mapping someone else made of a file another process can
// shorten. False when a page of `from` was lost (it was copied as zeros).
// Needs install_fault_guard(); without it such a fault ends the process.
[[nodiscard]] VORN_PACKAGE_EXPORT bool copy_guarded(std::span<const std::uint8_t> from, std::uint8_t* to) noexcept;

// Asks the kernel to read these bytes ahead, if they are a file's mapping
// (harmless for any other memory): a tile image or a hash of segment data
// then streams from disk instead of faulting page by page.
VORN_PACKAGE_EXPORT void will_need(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace vorn_package
