/*
 * Provides the shared codec machinery: reader options, a UTF-8 validator, the decode memory
 * budget, message framing, encode-size limits, and two ways of writing a message. On decode,
 * frame_message checks the segment table and returns the message as words, either in place or as
 * an aligned copy charged to a Budget, for a reader configured by capnp_reader_options. On encode,
 * EncodeLimits refuses oversized fields first. SegmentPlan predicts the standard builder's segment
 * sizes, and write_message uses that plan to build straight into the output vector. When the
 * prediction fails, it falls back to MallocMessageBuilder and append_message, and both writers
 * return the output to its earlier size on any exception.
 */
#include "codec.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <kj/io.h>

namespace vorn_package {

capnp::ReaderOptions capnp_reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kj::maxValue;  // bounded by Budget instead
  // Structures nested deeper than 64 levels, including a pointer cycle, make the reader throw
  // instead of recursing further.
  options.nestingLimit = 64;
  return options;
}

namespace detail {

// Rejects overlong forms, surrogates and code points above U+10FFFF. The error holds the index
// where the bad sequence starts and how many of its bytes were valid before the failing one, or
// nullopt when the input ends inside the sequence.
std::optional<Utf8Error> check_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // A continuation byte has the form 10xxxxxx.
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII eight bytes at a time: the common case for names.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      // Any byte with its high bit set ends the fast path, and the byte-wise code below handles
      // it; memcpy keeps the 8-byte load legal at any alignment.
      if (chunk & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Example: "\xE0\x80" fails at the second byte, because E0 needs a second byte of A0..BF, so
    // it yields {i, 1}.
    auto bad = [&](std::optional<std::uint8_t> len) { return Utf8Error{i, len}; };
    // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n) return bad(std::nullopt);
      if (!cont(s[i + 1])) return bad(1);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= n) return bad(std::nullopt);
      unsigned char c = s[i + 1];
      // After E0, only A0..BF avoids overlong three-byte forms; after ED, only 80..9F keeps the
      // result below the surrogates D800..DFFF.
      bool ok = b == 0xE0 ? (c >= 0xA0 && c <= 0xBF) : b == 0xED ? (c >= 0x80 && c <= 0x9F) : cont(c);
      if (!ok) return bad(1);
      if (i + 2 >= n) return bad(std::nullopt);
      if (!cont(s[i + 2])) return bad(2);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= n) return bad(std::nullopt);
      unsigned char c = s[i + 1];
      // After F0, only 90..BF avoids overlong forms; after F4, only 80..8F keeps the result at or
      // below U+10FFFF.
      bool ok = b == 0xF0 ? (c >= 0x90 && c <= 0xBF) : b == 0xF4 ? (c >= 0x80 && c <= 0x8F) : cont(c);
      if (!ok) return bad(1);
      if (i + 2 >= n) return bad(std::nullopt);
      if (!cont(s[i + 2])) return bad(2);
      if (i + 3 >= n) return bad(std::nullopt);
      if (!cont(s[i + 3])) return bad(3);
      i += 4;
    } else {
      // Lone continuation bytes (80..BF), C0, C1 and F5..FF can never start a sequence.
      return bad(1);
    }
  }
  return std::nullopt;
}

namespace {
constexpr std::size_t kBudgetSlack = std::size_t{14} << 20;  // 16 MiB less 2 for the decoder itself
constexpr std::size_t kBudgetFactor = 8;
}  // namespace

// The limit saturates at SIZE_MAX rather than overflowing. Example: a 1 MiB input gives 8 MiB + 14
// MiB = 22 MiB.
Budget::Budget(std::size_t input_bytes)
    : limit_(input_bytes > (SIZE_MAX - kBudgetSlack) / kBudgetFactor ? SIZE_MAX
                                                                      : input_bytes * kBudgetFactor + kBudgetSlack),
      remaining_(limit_) {}

// Overloaded is the kind that describe() passes through unchanged, so this text reaches the user
// as written.
void Budget::exceeded(std::size_t bytes) const {
  throw Failure{PackageError::capnp(
      CapnpErrorKind::Overloaded,
      fmt::format("decode limit exceeded: the message would decode into more than {} bytes of records "
                  "(bound: 8 x its input + 16 MiB; {} more bytes requested with {} left); a message whose "
                  "pointers share objects is refused",
                  limit_, bytes, remaining_))};
}

// A size of 0 marks a block from operator new; otherwise it is the mapping length that munmap
// needs.
void Framed::Release::operator()(capnp::word* words) const {
  if (bytes == 0) {
    ::operator delete(words);
  } else {
    munmap(words, bytes);
  }
}

// Returns words covering the segment table and its segments only; any bytes after the last segment
// are ignored.
Framed frame_message(std::span<const std::uint8_t> input, Budget& budget) {
  auto u32_at = [&](std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, input.data() + offset, 4);
    return v;  // little-endian host, as Cap'n Proto itself requires
  };
  // Eight bytes is the smallest table: a count plus one segment size.
  if (input.size() < 8) {
    fail_capnp(fmt::format("input of {} bytes is too short for a message segment table", input.size()));
  }
  // The count field holds count - 1, so 0xFFFFFFFF announces 2^32 segments.
  std::uint64_t segments = std::uint64_t{u32_at(0)} + 1;
  // At most 511 segments keeps the table within 2048 bytes: (4 + 4 x 511 + 7) / 8 x 8 = 2048.
  if (segments >= 512) {
    fail_capnp(fmt::format("segment table announces {} segments; at most 511 are accepted", segments));
  }
  // The table is padded to whole words. One segment gives 8 bytes, and two segments give (4 + 8 +
  // 7) / 8 x 8 = 16.
  std::size_t table_bytes = (4 + 4 * segments + 7) / 8 * 8;
  if (input.size() < table_bytes) {
    fail_capnp(fmt::format("input of {} bytes ends inside a segment table of {} bytes", input.size(), table_bytes));
  }
  std::uint64_t words = 0;
  for (std::uint64_t i = 0; i < segments; ++i) words += u32_at(4 + 4 * i);  // < 2^41: no overflow
  // A partial trailing word is not counted.
  std::uint64_t available = (input.size() - table_bytes) / 8;
  if (words > available) {
    fail_capnp(fmt::format("segment table announces {} words of segments but the input holds {}", words, available));
  }
  // The words include the table, because the reader parses the framing from the words themselves.
  std::size_t message_words = table_bytes / 8 + words;

  Framed framed;
  // In place, copy stays null, so the caller's input must outlive framed.words.
  if (reinterpret_cast<std::uintptr_t>(input.data()) % alignof(capnp::word) == 0) {
    framed.words = kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(input.data()), message_words);
  } else {
    const std::size_t bytes = message_words * sizeof(capnp::word);
    // The copy is charged before it is allocated, so an exhausted budget throws before any memory
    // is taken.
    budget.charge(bytes);
    void* memory;
    if (bytes < (std::size_t{4} << 20)) {
      memory = ::operator new(bytes);
      framed.copy = std::unique_ptr<capnp::word, Framed::Release>(static_cast<capnp::word*>(memory), Framed::Release{0});
    } else {
      // A large copy lives only for the decode, and most of its cost is
      // faulting in fresh pages: a private mapping, with transparent huge
      // pages asked for where the system offers them.
      memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      // A failed mapping is reported as bad_alloc, the same way operator new reports a failure.
      if (memory == MAP_FAILED) throw std::bad_alloc();
      framed.copy = std::unique_ptr<capnp::word, Framed::Release>(static_cast<capnp::word*>(memory), Framed::Release{bytes});
      // The result is ignored; the request is only advice.
      madvise(memory, bytes, MADV_HUGEPAGE);
    }
    std::memcpy(memory, input.data(), bytes);
    framed.words = kj::ArrayPtr<const capnp::word>(framed.copy.get(), message_words);
  }
  return framed;
}

namespace {
// Cap'n Proto counts list elements, and the words of a composite list, in
// 29 bits.
constexpr std::size_t kMaxListElements = (std::size_t{1} << 29) - 1;

[[noreturn]] void too_large(std::string message) {
  throw Failure{PackageError::capnp(CapnpErrorKind::Failed, std::move(message))};
}
}  // namespace

// Example: 2^28 elements of 2 words pass the count check, but their 2^29 words exceed the limit.
void EncodeLimits::list(std::size_t count, std::size_t words, const char* what) {
  if (count > kMaxListElements) {
    too_large(fmt::format("cannot encode {}: {} elements exceed the list limit of {}", what, count, kMaxListElements));
  }
  if (words != 0 && count * words > kMaxListElements) {
    too_large(fmt::format("cannot encode {}: {} elements of {} words exceed the list limit of {} words", what, count,
                          words, kMaxListElements));
  }
}

void EncodeLimits::blob(std::size_t bytes, const char* what) {
  if (bytes > kMaxListElements) {
    too_large(fmt::format("cannot encode {}: {} bytes exceed the blob limit of {}", what, bytes, kMaxListElements));
  }
}

// Because the NUL is counted, the longest text accepted is 2^29 - 2 bytes.
void EncodeLimits::text(const std::string& text, const char* what) {
  // The terminating NUL counts against the limit.
  if (text.size() >= kMaxListElements) {
    too_large(fmt::format("cannot encode {}: {} bytes exceed the text limit of {}", what, text.size(),
                          kMaxListElements - 1));
  }
}

// Mirrors write_step's objects; metadata entries and exchange activities are two-word structures,
// as plan_step also assumes.
void EncodeLimits::step(const ProfileStep& step) {
  text(step.operation, "a step operation");
  text(step.kernel, "a step kernel");
  list(step.metadata.size(), 2, "step metadata");
  for (const ProfileMetadata& m : step.metadata) {
    text(m.name, "a metadata name");
    text(m.value, "a metadata value");
  }
  list(step.exchange_activities.size(), 2, "step exchange activities");
}

namespace {
// Appends straight to the caller's vector: one copy of the segments.
class AppendStream final : public kj::OutputStream {
 public:
  explicit AppendStream(std::vector<std::uint8_t>& out) : out_(out) {}
  void write(const void* buffer, size_t size) override {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    out_.insert(out_.end(), p, p + size);
  }
  void write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    for (auto piece : pieces) write(piece.begin(), piece.size());
  }

 private:
  std::vector<std::uint8_t>& out_;
};
}  // namespace

// Reserving the exact framed size up front means the writes never reallocate. A reserve failure is
// undone by the same catch as a write failure.
void append_message(capnp::MessageBuilder& builder, std::vector<std::uint8_t>& output) {
  const std::size_t before = output.size();
  try {
    output.reserve(before + capnp::computeSerializedSizeInWords(builder) * sizeof(capnp::word));
    AppendStream stream(output);
    capnp::writeMessage(stream, builder);
  } catch (...) {
    output.resize(before);
    throw;
  }
}

namespace {

constexpr std::size_t kMaxSegmentWords = (std::size_t{1} << 29) - 1;

// Hands out segments of known sizes, back to back in caller-provided zeroed
// memory.
class PlacedBuilder final : public capnp::MessageBuilder {
 public:
  // Thrown when the build asks for a segment the plan lacks; write_message catches it and falls
  // back.
  struct Mismatch {};
  PlacedBuilder(capnp::word* base, std::span<const std::uint32_t> sizes) : next_(base), sizes_(sizes) {}
  kj::ArrayPtr<capnp::word> allocateSegment(unsigned minimum) override {
    // A segment is refused if it goes past the planned count or is smaller than the request.
    // Otherwise the builder gets exactly the predicted capacity, so it makes the same fit
    // decisions as the standard builder.
    if (index_ >= sizes_.size() || sizes_[index_] < minimum) throw Mismatch{};
    auto segment = kj::arrayPtr(next_, sizes_[index_]);
    // Segments lie back to back, as stream framing places them after the table.
    next_ += sizes_[index_++];
    return segment;
  }

 private:
  capnp::word* next_;
  std::span<const std::uint32_t> sizes_;
  std::size_t index_ = 0;
};

}  // namespace

// Example: the first arena(1) opens a segment of 1024 words, and next_size_ stays 1024. A later
// arena(2001) that does not fit opens a segment of 2001 words, and next_size_ becomes 3025.
SegmentPlan::Segment SegmentPlan::arena(std::size_t words) {
  if (!segments_.empty()) {
    State& newest = segments_.back();
    if (words <= newest.capacity - newest.used) {
      newest.used += words;
      return segments_.size() - 1;
    }
  }
  // MallocMessageBuilder: the first segment sets the pace, later ones grow
  // it by their own size, up to the largest segment a message may have.
  if (words > kMaxSegmentWords) fail_capnp(fmt::format("an object of {} words exceeds the segment limit", words));
  std::size_t size = std::max(words, next_size_);
  // Each new segment grows next_size_ by its own size, capped at the largest segment a message may
  // have.
  next_size_ = segments_.empty() ? size : std::min(next_size_ + size, kMaxSegmentWords);
  segments_.push_back(State{size, words});
  return segments_.size() - 1;
}

// One word holds the root pointer; the root structure then follows, by the usual placement rule.
SegmentPlan::Segment SegmentPlan::root(std::size_t words) { return object(arena(1), words); }

SegmentPlan::Segment SegmentPlan::object(Segment pointer, std::size_t words) {
  State& home = segments_[pointer];
  if (words <= home.capacity - home.used) {
    home.used += words;
    return pointer;
  }
  // arena also tries the newest segment first, so only a miss there opens a new segment.
  return arena(words + 1);  // with the landing pad of a far pointer
}

std::vector<std::uint32_t> SegmentPlan::sizes() const {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(segments_.size());
  // Used words, not capacity, because the standard builder writes out only the used part of each
  // segment.
  for (const State& s : segments_) sizes.push_back(static_cast<std::uint32_t>(s.used));
  return sizes;
}

std::vector<std::uint32_t> segment_sizes(capnp::MessageBuilder& message) {
  std::vector<std::uint32_t> sizes;
  for (auto segment : message.getSegmentsForOutput()) sizes.push_back(static_cast<std::uint32_t>(segment.size()));
  return sizes;
}

void write_message(std::vector<std::uint8_t>& output, const std::vector<std::uint32_t>& plan,
                   const std::function<void(capnp::MessageBuilder&)>& build) {
  const std::size_t before = output.size();
  std::size_t words = 0;
  for (std::uint32_t size : plan) words += size;
  // Same padding formula as frame_message: one segment gives 8 bytes.
  const std::size_t table_bytes = (4 + 4 * plan.size() + 7) / 8 * 8;

  try {
    output.resize(before + table_bytes + words * sizeof(capnp::word));  // zeroed, as segments must be
    std::uint8_t* table = output.data() + before;
    // The builder writes whole words, so its memory must be aligned. An empty plan goes straight
    // to the fallback.
    if (!plan.empty() && reinterpret_cast<std::uintptr_t>(table) % alignof(capnp::word) == 0) {
      PlacedBuilder placed(reinterpret_cast<capnp::word*>(table + table_bytes), plan);
      try {
        build(placed);
        // Even without a Mismatch, the build may use fewer segments or fill them less than
        // planned. Only an exact match gives the standard builder's bytes.
        if (segment_sizes(placed) == plan) {
          // The stream header stores the segment count minus one.
          std::uint32_t count_minus_one = static_cast<std::uint32_t>(plan.size() - 1);
          std::memcpy(table, &count_minus_one, 4);
          std::memcpy(table + 4, plan.data(), 4 * plan.size());
          return;
        }
      } catch (const PlacedBuilder::Mismatch&) {
      }
    }
    // Discards the placed attempt. build runs a second time on this path, so it must give the same
    // result when repeated.
    output.resize(before);
    capnp::MallocMessageBuilder message;
    build(message);
    append_message(message, output);
  } catch (...) {
    output.resize(before);
    throw;
  }
}

}  // namespace detail
}  // namespace vorn_package
