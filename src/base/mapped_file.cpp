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

// Older C library headers lack it; kernels before 5.14 refuse it (EINVAL).
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace vorn_package {
namespace {

std::unexpected<PackageError> io_error(int error) {
  return std::unexpected(PackageError::io(std::error_code(error, std::system_category())));
}

// Reads to the end of the file into memory aligned for a view, starting with
// room for `expected` bytes (and one more, to see the end without growing).
// A stream (a pipe, a device) is read up to kMaxStreamBytes: /dev/zero or a
// runaway producer must end in an error, not in memory running out.
std::expected<std::pair<std::uint8_t*, std::size_t>, PackageError> read_all(int fd, std::size_t expected, bool stream) {
  std::size_t size = 0, capacity = std::max<std::size_t>(expected + 1, 1 << 16);
  if (stream) capacity = std::min(capacity, kMaxStreamBytes + 1);
  auto* data = static_cast<std::uint8_t*>(::operator new(capacity, std::align_val_t{64}, std::nothrow));
  if (!data) return io_error(ENOMEM);
  for (;;) {
    if (size == capacity) {
      if (stream && size > kMaxStreamBytes) {
        ::operator delete(data, std::align_val_t{64});
        return io_error(EFBIG);
      }
      if (capacity > SIZE_MAX / 2) {
        ::operator delete(data, std::align_val_t{64});
        return io_error(ENOMEM);
      }
      const std::size_t grown = stream ? std::min(capacity * 2, kMaxStreamBytes + 1) : capacity * 2;
      auto* bigger = static_cast<std::uint8_t*>(::operator new(grown, std::align_val_t{64}, std::nothrow));
      if (!bigger) {
        ::operator delete(data, std::align_val_t{64});
        return io_error(ENOMEM);
      }
      std::memcpy(bigger, data, size);
      ::operator delete(data, std::align_val_t{64});
      data = bigger;
      capacity = grown;
    }
    ssize_t n = ::read(fd, data + size, capacity - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::operator delete(data, std::align_val_t{64});
      return io_error(e);
    }
    if (n == 0) return std::pair{data, size};
    size += static_cast<std::size_t>(n);
  }
}

// An open file descriptor, closed when it goes.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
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

}  // namespace

std::expected<MappedFile, PackageError> MappedFile::read(const std::filesystem::path& path) {
  Descriptor file{-1};
  auto st = open_file(path, file);
  if (!st) return std::unexpected(std::move(st.error()));
  auto read = read_all(file.fd, S_ISREG(st->st_mode) ? static_cast<std::size_t>(st->st_size) : 0, !S_ISREG(st->st_mode));
  if (!read) return std::unexpected(std::move(read.error()));
  return MappedFile(read->first, read->second, false);
}

std::expected<MappedFile, PackageError> MappedFile::open(const std::filesystem::path& path) {
  Descriptor file{-1};
  auto st = open_file(path, file);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!S_ISREG(st->st_mode)) {
    auto read = read_all(file.fd, 0, true);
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
  return MappedFile(static_cast<const std::uint8_t*>(p), size, true);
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
      mapped_(std::exchange(other.mapped_, false)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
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
