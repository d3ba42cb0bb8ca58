/*
 * Writes Cap'n Proto messages into a byte vector or a caller's span. SegmentPlan predicts the
 * segment sizes the standard builder would choose for a sequence of allocations. write_message and
 * build_in_place then give the build a PlacedBuilder that serves exactly those segments at their
 * final offsets, compare the finished segments with the plan, and only then write the segment
 * table in front of them. write_message falls back to MallocMessageBuilder and append_message when
 * the plan is not met.
 */
#include "codec/placement.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/io.h>

#include <vorn_package/format.hpp>

#include "base/errors.hpp"

namespace vorn_package::detail {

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

void append_message(capnp::MessageBuilder& builder, std::vector<std::uint8_t>& output) {
  const std::size_t before = output.size();
  try {
    // Reserving the serialised size first keeps the appends inside writeMessage from reallocating.
    output.reserve(before + capnp::computeSerializedSizeInWords(builder) * sizeof(capnp::word));
    AppendStream stream(output);
    capnp::writeMessage(stream, builder);
  } catch (...) {
    // Any failure, including one from reserve, trims the vector back to its old length before
    // rethrowing.
    output.resize(before);
    throw;
  }
}

namespace {


// Hands out segments of known sizes, back to back in caller-provided zeroed
// memory.
class PlacedBuilder final : public capnp::MessageBuilder {
 public:
  struct Mismatch {};
  PlacedBuilder(capnp::word* base, std::span<const std::uint32_t> sizes) : next_(base), sizes_(sizes) {}
  kj::ArrayPtr<capnp::word> allocateSegment(unsigned minimum) override {
    // Asking for more segments than planned, or for more words than the planned size, throws
    // Mismatch. This lets callers tell a build that strayed from the plan apart from other errors.
    if (index_ >= sizes_.size() || sizes_[index_] < minimum) throw Mismatch{};
    auto segment = kj::arrayPtr(next_, sizes_[index_]);
    next_ += sizes_[index_++];
    return segment;
  }

 private:
  capnp::word* next_;
  std::span<const std::uint32_t> sizes_;
  std::size_t index_ = 0;
};

}  // namespace

SegmentPlan::Segment SegmentPlan::arena(std::size_t words) {
  if (!segments_.empty()) {
    State& newest = segments_.back();
    // The newest segment is tried first: after root(5), segment 0 holds 6 of its 1024 words.
    if (words <= newest.capacity - newest.used) {
      newest.used += words;
      return segments_.size() - 1;
    }
  }
  // MallocMessageBuilder: the first segment sets the pace, later ones grow
  // it by their own size, up to the largest segment a message may have.
  if (words > kMaxSegmentWords) raise_capnp(fmt::format("an object of {} words exceeds the segment limit", words));
  // For example, the first segment gets 1024 words and next_size_ stays 1024. A later 2000-word
  // segment raises next_size_ to 3024, capped at kMaxSegmentWords.
  std::size_t size = std::max(words, next_size_);
  next_size_ = segments_.empty() ? size : std::min(next_size_ + size, kMaxSegmentWords);
  segments_.push_back(State{size, words});
  return segments_.size() - 1;
}

// The root pointer takes one word of a segment before the root structure is placed.
SegmentPlan::Segment SegmentPlan::root(std::size_t words) { return object(arena(1), words); }

SegmentPlan::Segment SegmentPlan::object(Segment pointer, std::size_t words) {
  State& home = segments_[pointer];
  if (words <= home.capacity - home.used) {
    home.used += words;
    return pointer;
  }
  // The extra word is the landing pad that the far pointer from the pointer's segment targets.
  return arena(words + 1);  // with the landing pad of a far pointer
}

std::vector<std::uint32_t> SegmentPlan::sizes() const {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(segments_.size());
  // Used words, not capacities, so the plan compares directly with segment_sizes() of a finished
  // build.
  for (const State& s : segments_) sizes.push_back(static_cast<std::uint32_t>(s.used));
  return sizes;
}

std::vector<std::uint32_t> segment_sizes(capnp::MessageBuilder& message) {
  std::vector<std::uint32_t> sizes;
  for (auto segment : message.getSegmentsForOutput()) sizes.push_back(static_cast<std::uint32_t>(segment.size()));
  return sizes;
}

namespace {
// The same padded size frame_message expects: 4 bytes of count, 4 per segment, rounded up to 8.
std::size_t table_bytes(const std::vector<std::uint32_t>& plan) { return (4 + 4 * plan.size() + 7) / 8 * 8; }
}  // namespace

std::uint64_t framed_size(const std::vector<std::uint32_t>& plan) {
  std::uint64_t words = 0;
  for (std::uint32_t size : plan) words += size;
  return table_bytes(plan) + words * sizeof(capnp::word);
}

void build_in_place(std::span<std::uint8_t> out, const std::vector<std::uint32_t>& plan,
                    const std::function<void(capnp::MessageBuilder&)>& build) {
  // An empty plan has no count to write, so it is refused along with short or unaligned output.
  if (plan.empty() || out.size() < framed_size(plan) ||
      reinterpret_cast<std::uintptr_t>(out.data()) % alignof(capnp::word) != 0) {
    raise(PackageError::invalid(fmt::format("the message takes {} bytes aligned to 8, not {} at {}", framed_size(plan),
                                            out.size(), fmt::ptr(out.data()))));
  }
  std::uint8_t* table = out.data();
  PlacedBuilder placed(reinterpret_cast<capnp::word*>(table + table_bytes(plan)), plan);
  try {
    build(placed);
  } catch (const PlacedBuilder::Mismatch&) {
    raise_capnp("the message asked for segments its plan did not predict");
  }
  // Each planned segment must end up exactly as large as predicted; otherwise the table written
  // below would not describe the bytes in out.
  if (segment_sizes(placed) != plan) raise_capnp("the message's segments are not those its plan predicted");
  // The table is written only after a successful build. Its padding keeps whatever out held, which
  // is zero by this function's precondition.
  const auto count_minus_one = static_cast<std::uint32_t>(plan.size() - 1);
  std::memcpy(table, &count_minus_one, 4);
  std::memcpy(table + 4, plan.data(), 4 * plan.size());
}

void write_message(std::vector<std::uint8_t>& output, const std::vector<std::uint32_t>& plan,
                   const std::function<void(capnp::MessageBuilder&)>& build) {
  const std::size_t before = output.size();
  std::size_t words = 0;
  for (std::uint32_t size : plan) words += size;
  const std::size_t table_bytes = (4 + 4 * plan.size() + 7) / 8 * 8;

  try {
    // The new bytes are zero-filled, and table plus segments are laid out from the plan so each
    // segment sits at its final offset.
    output.resize(before + table_bytes + words * sizeof(capnp::word));  // zeroed, as segments must be
    std::uint8_t* table = output.data() + before;
    // The table starts at output.data() + before, so its alignment depends on both the vector's
    // storage and its previous length.
    if (!plan.empty() && reinterpret_cast<std::uintptr_t>(table) % alignof(capnp::word) == 0) {
      PlacedBuilder placed(reinterpret_cast<capnp::word*>(table + table_bytes), plan);
      try {
        build(placed);
        if (segment_sizes(placed) == plan) {
          std::uint32_t count_minus_one = static_cast<std::uint32_t>(plan.size() - 1);
          std::memcpy(table, &count_minus_one, 4);
          std::memcpy(table + 4, plan.data(), 4 * plan.size());
          return;
        }
      } catch (const PlacedBuilder::Mismatch&) {
      }
    }
    // On a Mismatch or on different sizes, the partly built bytes are dropped and build runs a
    // second time with the standard builder, so build must be safe to repeat.
    output.resize(before);
    capnp::MallocMessageBuilder message;
    build(message);
    append_message(message, output);
  } catch (...) {
    output.resize(before);
    throw;
  }
}

}  // namespace vorn_package::detail
