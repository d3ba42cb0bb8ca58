// The extent of a binding's byte stream, for records and views alike.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vorn_package::detail {

// A slice's numbers, from a record (fields) or a view (accessors).
template <class Slice>
std::uint64_t slice_end(const Slice& slice, std::uint64_t& end) {
  if constexpr (requires { slice.file_offset(); }) {
    return __builtin_add_overflow(slice.file_offset(), slice.size(), &end);
  } else {
    return __builtin_add_overflow(slice.file_offset, slice.size, &end);
  }
}

// The largest file_offset + size over the slices (saturating), 0 without.
template <class Slices>
std::uint64_t slices_extent(const Slices& slices) {
  std::uint64_t size = 0;
  for (const auto& slice : slices) {
    std::uint64_t end;
    if (slice_end(slice, end)) end = UINT64_MAX;
    size = std::max(size, end);
  }
  return size;
}

}  // namespace vorn_package::detail
