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

class VORN_PACKAGE_EXPORT MappedFile {
 public:
  // Io on failure (missing, unreadable, a directory).
  [[nodiscard]] static std::expected<MappedFile, PackageError> open(const std::filesystem::path& path);
  // The same bytes read into memory instead of mapped. Io on failure.
  [[nodiscard]] static std::expected<MappedFile, PackageError> read(const std::filesystem::path& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size, bool mapped) noexcept
      : data_(data), size_(size), mapped_(mapped) {}
  void release() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;  // else owned heap memory (or nothing, when empty)
};

// Asks the kernel to read these bytes ahead, if they are a file's mapping
// (harmless for any other memory): a tile image or a hash of segment data
// then streams from disk instead of faulting page by page.
VORN_PACKAGE_EXPORT void will_need(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace vorn_package
