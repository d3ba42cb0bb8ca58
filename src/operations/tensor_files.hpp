// The headers of the files of tensors, from what a tensor is (its name,
// type, shape and size) without its bytes: an export streams the bytes
// after them, a piece at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorn_package/tensors.hpp>

#include "base/errors.hpp"

namespace vorn_package::detail {

// A text from a file as an error message quotes it: control bytes as \xNN,
// so that a message stays one line, and at most 80 bytes of it.
std::string printable(std::string_view text);

struct TensorHead {
  std::string_view name;
  ElementType type;
  std::span<const std::uint64_t> shape;
  std::uint64_t bytes;
};

// numpy's .npy header: the data follow it.
std::vector<std::uint8_t> npy_header(ElementType type, std::span<const std::uint64_t> shape);
// The 8-byte length and the JSON header of a .safetensors file whose data,
// in this order, follow it.
Result<std::vector<std::uint8_t>> safetensors_header(std::span<const TensorHead> tensors);

}  // namespace vorn_package::detail
