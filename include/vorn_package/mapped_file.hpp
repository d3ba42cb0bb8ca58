#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include <vorn_package/error.hpp>

namespace vorn_package {

// A file's bytes, mapped read-only. The mapping is page-aligned, so a view or
// a reader over it decodes in place and touches only the pages it reads.
// Whatever is obtained from bytes() (spans, views, their spans) is valid as
// long as the MappedFile lives. Move-only.
//
// The kernel is told not to read around the pages touched, so that a view
// reading scattered metadata brings in only those pages; a long span about
// to be read in full is announced with will_need(). A file that is not a
// regular file (a pipe, a terminal) is read into memory instead. Shortening a mapped file while it is open is not supported: reads
// past its new end fault, as with any mapping.
class MappedFile {
 public:
  // Io on failure (missing, unreadable, a directory).
  [[nodiscard]] static std::expected<MappedFile, PackageError> open(const std::filesystem::path& path);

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
void will_need(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace vorn_package
