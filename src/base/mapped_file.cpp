#include <vorn_package/mapped_file.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include <vorn_package/format.hpp>

#include "base/fault_guard.hpp"

// Older C library headers lack it; kernels before 5.14 refuse it (EINVAL).
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace vorn_package {
namespace {

std::unexpected<PackageError> io_error(int error) {
  return std::unexpected(PackageError::io(std::error_code(error, std::system_category())));
}

// Growable memory aligned for a view, freed unless released.
class Buffer {
 public:
  ~Buffer() {
    if (data_) ::operator delete(data_, std::align_val_t{64});
  }
  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  // Room for at least `bytes`, keeping the first `kept`.
  bool reserve(std::size_t bytes, std::size_t kept) {
    if (bytes <= capacity_) return true;
    auto* bigger = static_cast<std::uint8_t*>(::operator new(bytes, std::align_val_t{64}, std::nothrow));
    if (!bigger) return false;
    if (kept) std::memcpy(bigger, data_, kept);
    if (data_) ::operator delete(data_, std::align_val_t{64});
    data_ = bigger;
    capacity_ = bytes;
    return true;
  }
  std::uint8_t* release() { return std::exchange(data_, nullptr); }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// Reads into `buffer` from `size` on until `want` bytes are there or the
// file ends; the new size, or the errno of a failed read.
std::expected<std::size_t, int> read_up_to(int fd, Buffer& buffer, std::size_t size, std::size_t want) {
  while (size < want) {
    ssize_t n = ::read(fd, buffer.data() + size, want - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  return size;
}

// Reads to the end of the file into memory aligned for a view, starting with
// room for `expected` bytes (and one more, to see the end without growing).
// A stream (a pipe, a device) is read up to kMaxStreamBytes: /dev/zero or a
// runaway producer must end in an error, not in memory running out.
std::expected<std::pair<std::uint8_t*, std::size_t>, PackageError> read_all(int fd, std::size_t expected, bool stream) {
  Buffer buffer;
  std::size_t size = 0, capacity = std::max<std::size_t>(expected + 1, 1 << 16);
  if (stream) capacity = std::min(capacity, kMaxStreamBytes + 1);
  if (!buffer.reserve(capacity, 0)) return io_error(ENOMEM);
  for (;;) {
    if (size == buffer.capacity()) {
      if (stream && size > kMaxStreamBytes) return io_error(EFBIG);
      if (buffer.capacity() > SIZE_MAX / 2) return io_error(ENOMEM);
      const std::size_t grown = stream ? std::min(buffer.capacity() * 2, kMaxStreamBytes + 1) : buffer.capacity() * 2;
      if (!buffer.reserve(grown, size)) return io_error(ENOMEM);
    }
    auto read = read_up_to(fd, buffer, size, buffer.capacity());
    if (!read) return io_error(read.error());
    if (*read < buffer.capacity()) return std::pair{buffer.release(), *read};
    size = *read;
  }
}

// Reads the Cap'n Proto message at the start of a stream: its segment
// table, then as many bytes as the table announces, and nothing after them.
// A table that announces too many segments, or more than kMaxStreamBytes,
// ends the reading there: the framing check of the reader then says what is
// wrong with what was read, at once.
std::expected<std::pair<std::uint8_t*, std::size_t>, PackageError> read_message(int fd) {
  Buffer buffer;
  auto u32_at = [&](std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, buffer.data() + offset, 4);
    return v;
  };
  if (!buffer.reserve(std::size_t{8} * kSegmentLimit, 0)) return io_error(ENOMEM);
  // The count and the first segment's size: enough for the framing check to
  // say what is wrong with a table that announces too many segments.
  auto size = read_up_to(fd, buffer, 0, 8);
  if (!size) return io_error(size.error());
  if (*size < 8) return std::pair{buffer.release(), *size};
  const std::uint64_t segments = std::uint64_t{u32_at(0)} + 1;  // the count field holds count - 1
  if (segments >= kSegmentLimit) return std::pair{buffer.release(), *size};
  const std::size_t table_bytes = (4 + 4 * segments + 7) / 8 * 8;
  size = read_up_to(fd, buffer, *size, table_bytes);
  if (!size) return io_error(size.error());
  if (*size < table_bytes) return std::pair{buffer.release(), *size};
  std::uint64_t words = 0;
  for (std::uint64_t i = 0; i < segments; ++i) words += u32_at(4 + 4 * i);
  if (words > (kMaxStreamBytes - table_bytes) / 8) return io_error(EFBIG);
  const std::size_t total = table_bytes + words * 8;
  // Grown as the bytes come, so that a short stream costs what it holds.
  while (*size < total) {
    const std::size_t want = std::min(total, std::max(buffer.capacity() * 2, *size + 1));
    if (!buffer.reserve(want, *size)) return io_error(ENOMEM);
    const std::size_t before = *size;
    size = read_up_to(fd, buffer, *size, want);
    if (!size) return io_error(size.error());
    if (*size < want || *size == before) break;  // the stream ended early
  }
  return std::pair{buffer.release(), *size};
}

// An open file descriptor, closed when it goes unless released.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Opens a file for reading; a directory is an Io error (EISDIR).
std::expected<struct stat, PackageError> open_file(const std::filesystem::path& path, Descriptor& file) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return io_error(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return io_error(errno);
  if (S_ISDIR(st.st_mode)) return io_error(EISDIR);
  return st;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::expected<std::pair<std::uint8_t*, std::size_t>, PackageError> read_stream(int fd, StreamExtent extent) {
  return extent == StreamExtent::OneMessage ? read_message(fd) : read_all(fd, 0, true);
}

}  // namespace

std::expected<MappedFile, PackageError> MappedFile::read(const std::filesystem::path& path) {
  return read(path, StreamExtent::ToEnd);
}

std::expected<MappedFile, PackageError> MappedFile::read(const std::filesystem::path& path, StreamExtent extent) {
  Descriptor file{-1};
  auto st = open_file(path, file);
  if (!st) return std::unexpected(std::move(st.error()));
  auto read = S_ISREG(st->st_mode) ? read_all(file.fd, static_cast<std::size_t>(st->st_size), false)
                                   : read_stream(file.fd, extent);
  if (!read) return std::unexpected(std::move(read.error()));
  return MappedFile(read->first, read->second, false);
}

std::expected<MappedFile, PackageError> MappedFile::open(const std::filesystem::path& path) {
  return open(path, StreamExtent::ToEnd);
}

std::expected<MappedFile, PackageError> MappedFile::open(const std::filesystem::path& path, StreamExtent extent) {
  Descriptor file{-1};
  auto st = open_file(path, file);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!S_ISREG(st->st_mode)) {
    auto read = read_stream(file.fd, extent);
    if (!read) return std::unexpected(std::move(read.error()));
    return MappedFile(read->first, read->second, false);
  }
  const auto size = static_cast<std::size_t>(st->st_size);
  if (size == 0) return MappedFile(nullptr, 0, false);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (p == MAP_FAILED) return io_error(errno);
  // No read-around: a view reads scattered metadata, and the kernel would
  // otherwise read (and map) the megabytes of segment data around each of
  // its pages. Whoever reads a long span asks for it ahead (will_need).
  ::madvise(p, size, MADV_RANDOM);
  MappedFile mapped(static_cast<const std::uint8_t*>(p), size, true);
  mapped.fd_ = file.release();
  mapped.mtime_ns_ = mtime_ns(*st);
  mapped.guard_slot_ = detail::watch_mapping(mapped.bytes(), mapped.fd_, mapped.mtime_ns_);
  return mapped;
}

std::expected<void, PackageError> MappedFile::check_unchanged() const noexcept {
  if (!mapped_) return {};
  if (detail::file_changed(fd_, size_, mtime_ns_) || detail::mapping_faulted(guard_slot_)) {
    return std::unexpected(PackageError::io(std::make_error_code(std::errc::io_error), "changed while being read"));
  }
  return {};
}

void will_need(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.size());
  // Populating maps the whole span in one call (reading what is not cached
  // yet); kernels before 5.14 only take the hint to read ahead.
  if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ) != 0) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
  }
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)), fd_(std::exchange(other.fd_, -1)),
      mtime_ns_(other.mtime_ns_), guard_slot_(std::exchange(other.guard_slot_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    fd_ = std::exchange(other.fd_, -1);
    mtime_ns_ = other.mtime_ns_;
    guard_slot_ = std::exchange(other.guard_slot_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  detail::unwatch_mapping(std::exchange(guard_slot_, 0));
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!data_) return;
  if (mapped_) {
    ::munmap(const_cast<std::uint8_t*>(data_), size_);
  } else {
    ::operator delete(const_cast<std::uint8_t*>(data_), std::align_val_t{64});
  }
  data_ = nullptr;
  size_ = 0;
}

}  // namespace vorn_package
