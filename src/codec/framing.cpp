/*
 * Checks a Cap'n Proto stream header against the input and hands back the message's words for a
 * FlatArrayMessageReader built with capnp_reader_options(). frame_message runs before any reader
 * exists, so the reader only sees words the segment table accounts for. A copied message is owned
 * by Framed and freed through Release when it goes.
 */
#include "codec/framing.hpp"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include <fmt/format.h>

#include <vorn_package/error.hpp>
#include <vorn_package/format.hpp>
#include <vorn_package/reader_options.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/views.hpp>

#include "base/errors.hpp"

namespace vorn_package {

capnp::ReaderOptions capnp_reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kj::maxValue;  // bounded by Budget instead
  options.nestingLimit = kNestingLimit;
  return options;
}

namespace detail {

// The stored byte count records how the copy was made: zero means operator new, any other value is
// the mapping's length, which munmap needs back.
void Framed::Release::operator()(capnp::word* words) const {
  if (bytes == 0) {
    ::operator delete(words);
  } else {
    munmap(words, bytes);
  }
}

// The returned words cover the table plus the segments only, so bytes after the last segment are
// not part of the message.
Framed frame_message(std::span<const std::uint8_t> input, Budget& budget) {
  auto u32_at = [&](std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, input.data() + offset, 4);
    return v;  // little-endian host, as Cap'n Proto itself requires
  };
  if (input.size() < 8) {
    raise_capnp(fmt::format("input of {} bytes is too short for a message segment table", input.size()));
  }
  // The count field holds count - 1, so 0xFFFFFFFF announces 2^32 segments.
  std::uint64_t segments = std::uint64_t{u32_at(0)} + 1;
  if (segments >= kSegmentLimit) {
    raise_capnp(fmt::format("segment table announces {} segments; at most {} are accepted", segments,
                            kSegmentLimit - 1));
  }
  // A 4-byte count, then 4 bytes per segment, padded to a whole word: one segment takes 8 bytes,
  // two or three take 16.
  std::size_t table_bytes = (4 + 4 * segments + 7) / 8 * 8;
  if (input.size() < table_bytes) {
    raise_capnp(fmt::format("input of {} bytes ends inside a segment table of {} bytes", input.size(), table_bytes));
  }
  std::uint64_t words = 0;
  for (std::uint64_t i = 0; i < segments; ++i) words += u32_at(4 + 4 * i);  // < 2^41: no overflow
  // This cannot wrap, because the check above ensured the input holds the whole table.
  std::uint64_t available = (input.size() - table_bytes) / 8;
  if (words > available) {
    raise_capnp(fmt::format("segment table announces {} words of segments but the input holds {}", words, available));
  }
  // For example, one segment of 10 words gives 1 + 10 = 11 words, 88 bytes.
  std::size_t message_words = table_bytes / 8 + words;

  Framed framed;
  // Aligned input is viewed without a copy, so the caller's bytes must outlive every reader of
  // framed.words.
  if (reinterpret_cast<std::uintptr_t>(input.data()) % alignof(capnp::word) == 0) {
    framed.words = kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(input.data()), message_words);
  } else {
    const std::size_t bytes = message_words * sizeof(capnp::word);
    budget.charge(bytes);
    void* memory;
    // Copies below 4 MiB come from the heap, larger ones from an anonymous mapping.
    if (bytes < (std::size_t{4} << 20)) {
      memory = ::operator new(bytes);
      framed.copy = std::unique_ptr<capnp::word, Framed::Release>(static_cast<capnp::word*>(memory), Framed::Release{0});
    } else {
      // A large copy lives only for the decode, and most of its cost is
      // faulting in fresh pages: a private mapping, with transparent huge
      // pages asked for where the system offers them.
      memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) throw std::bad_alloc();
      framed.copy = std::unique_ptr<capnp::word, Framed::Release>(static_cast<capnp::word*>(memory), Framed::Release{bytes});
      // The result of madvise is not checked; the copy works whether or not huge pages are
      // granted.
      madvise(memory, bytes, MADV_HUGEPAGE);
    }
    std::memcpy(memory, input.data(), bytes);
    framed.words = kj::ArrayPtr<const capnp::word>(framed.copy.get(), message_words);
  }
  return framed;
}

}  // namespace detail
}  // namespace vorn_package
