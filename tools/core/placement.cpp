#include "core/placement.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>

namespace cli {

namespace {

// An unnamed file of `n` zero bytes in the temporary directory, mapped; empty
// where the file system cannot (no room, no O_TMPFILE).
std::span<std::uint8_t> map_scratch(std::uint64_t n) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  void* at = MAP_FAILED;
  if (::posix_fallocate(fd, 0, static_cast<off_t>(n)) == 0) {
    at = ::mmap(nullptr, static_cast<std::size_t>(n), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);  // the mapping keeps the file until it is unmapped
  if (at == MAP_FAILED) return {};
  ::madvise(at, static_cast<std::size_t>(n), MADV_POPULATE_WRITE);
  return {static_cast<std::uint8_t*>(at), static_cast<std::size_t>(n)};
}

}  // namespace

Placement::Placement(Output& output, std::uint64_t n) : output_(output), bytes_(output.map(n)) {
  if (!bytes_.empty() || n == 0) return;
  bytes_ = map_scratch(n);
  where_ = Where::Scratch;
  if (bytes_.empty()) {
    memory_.resize((n + 7) / 8);
    bytes_ = {reinterpret_cast<std::uint8_t*>(memory_.data()), static_cast<std::size_t>(n)};
    where_ = Where::Memory;
  }
}

Placement::~Placement() {
  if (where_ == Where::Scratch && !bytes_.empty()) ::munmap(bytes_.data(), bytes_.size());
}

void Placement::keep(std::uint64_t used) {
  if (where_ == Where::Output) {
    output_.unmap(used);
    return;
  }
  // Copied out a MiB at a time: larger writes are slower into a pipe or
  // the compressor, and smaller ones cost calls.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (std::size_t at = 0; at < used; at += kPiece) {
    output_.write(bytes_.subspan(at, std::min<std::size_t>(kPiece, static_cast<std::size_t>(used) - at)));
  }
}

std::function<std::span<std::uint8_t>(std::uint64_t)> PlaceOnDemand::place() {
  return [this](std::uint64_t size) -> std::span<std::uint8_t> {
    try {
      return placement_.emplace(output_, size).bytes();
    } catch (...) {
      failed_ = std::current_exception();
      return {};
    }
  };
}

void PlaceOnDemand::rethrow() const {
  if (failed_) std::rethrow_exception(failed_);
}

}  // namespace cli
