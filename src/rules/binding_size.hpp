// The extent of a binding's byte stream, for records and views alike.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vorn_package::detail {

// The largest file_offset + size over the slices (saturating), 0 without.
template <class Slices>
std::uint64_t slices_extent(const Slices& slices) {
  std::uint64_t size = 0;
  for (auto slice : slices) {
    std::uint64_t end;
    if (__builtin_add_overflow(slice.file_offset(), slice.size(), &end)) end = UINT64_MAX;
    size = std::max(size, end);
  }
  return size;
}

}  // namespace vorn_package::detail
