// Where the writers put a message: straight into the caller's vector, in the
// segments Cap'n Proto's standard builder would make.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <capnp/message.h>

#include <vorn_package/format.hpp>

namespace vorn_package::detail {

// Segments are counted in words with the same 29 bits as lists.
inline constexpr std::size_t kMaxSegmentWords = kMaxListElements;

// Predicts, without building anything, the segments Cap'n Proto's standard
// builder (MallocMessageBuilder with its defaults) makes for a sequence of
// allocations: the first segment of 1024 words, each further one as large as
// all before it (or as the object needs); an object goes into the segment
// that holds its pointer when it fits there, else into the newest segment,
// else into a new one, behind a one-word landing pad for a far pointer.
class SegmentPlan {
 public:
  using Segment = std::size_t;
  // The root pointer and a root structure of `words`; its segment.
  Segment root(std::size_t words);
  // An object of `words` whose pointer lies in `pointer`; its segment.
  Segment object(Segment pointer, std::size_t words);
  Segment text(Segment pointer, std::size_t bytes) { return object(pointer, (bytes + 8) / 8); }
  Segment data(Segment pointer, std::size_t bytes) { return object(pointer, (bytes + 7) / 8); }
  Segment structs(Segment pointer, std::size_t count, std::size_t words) { return object(pointer, 1 + count * words); }
  Segment u32s(Segment pointer, std::size_t count) { return object(pointer, (4 * count + 7) / 8); }
  // The words each segment ends up holding.
  std::vector<std::uint32_t> sizes() const;

 private:
  Segment arena(std::size_t words);
  struct State {
    std::size_t capacity;
    std::size_t used;
  };
  std::vector<State> segments_;
  std::size_t next_size_ = 1024;  // the standard first segment
};

// Serialises the message in the standard stream framing and appends it to
// `output`; on failure `output` keeps exactly what it held.
void append_message(capnp::MessageBuilder& builder, std::vector<std::uint8_t>& output);

// Builds a message with Cap'n Proto's standard allocation and appends it,
// framed, to `output`, with the bytes the standard builder gives.
//
// `plan` holds the segment sizes that SegmentPlan predicted for the
// allocations `build(message)` will make. Each segment is placed at its final
// position inside `output`, exactly as large as predicted, so the data is
// written once, straight into the caller's vector, instead of into the
// builder's own segments and then copied out. Every allocation that fits a
// predicted segment fits it here too, and every one that does not fit does
// not, so the builder makes the same decisions. Should the build ask for
// segments other than the predicted ones, or the place in `output` not be
// 8-byte aligned, the message is built by the standard builder and copied.
void write_message(std::vector<std::uint8_t>& output, const std::vector<std::uint32_t>& plan,
                   const std::function<void(capnp::MessageBuilder&)>& build);

// The bytes of a message of these segments with its segment table.
std::uint64_t framed_size(const std::vector<std::uint32_t>& plan);

// Builds the message into `out` (zeroed, aligned to 8 and framed_size(plan)
// long: the output file's own mapping, say) in the segments `plan`
// predicted, table first. Nothing is built beside it, so there is no
// standard builder to fall back on: a build that strays from the plan, which
// is a fault of the walk, throws.
void build_in_place(std::span<std::uint8_t> out, const std::vector<std::uint32_t>& plan,
                    const std::function<void(capnp::MessageBuilder&)>& build);

// Segment sizes of a built message.
std::vector<std::uint32_t> segment_sizes(capnp::MessageBuilder& message);

}  // namespace vorn_package::detail
