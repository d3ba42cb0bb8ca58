// The stream framing of both file formats (format.hpp), checked before Cap'n
// Proto sees it. The count is checked before the table is read (fewer than
// kSegmentLimit segments: the count field wraps at 0xFFFFFFFF), the table
// before any segment, and the segments' total before anything is sliced or
// allocated, so a few hostile bytes cannot announce gigabytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <capnp/common.h>
#include <capnp/serialize.h>
#include <kj/common.h>

#include "codec/budget.hpp"

namespace vorn_package::detail {

// A framed message checked against its segment table and viewed as words.
// Aligned input is used in place; unaligned input is copied once (only the
// message, not what follows it).
struct Framed {
  struct Release {
    std::size_t bytes;  // 0: from the heap
    void operator()(capnp::word* words) const;
  };
  std::unique_ptr<capnp::word, Release> copy{nullptr, Release{0}};
  kj::ArrayPtr<const capnp::word> words;
};

// Checks the segment table before anything is sliced or allocated; an
// aligned copy is charged to the budget.
Framed frame_message(std::span<const std::uint8_t> input, Budget& budget);

}  // namespace vorn_package::detail
