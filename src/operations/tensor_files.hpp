// The files of tensors, one file per format (npy.cpp, npz.cpp,
// safetensors.cpp) behind the dispatch of tensor_files.cpp, and the headers
// an export writes before it streams a tensor's bytes. Reading trusts no
// length or offset: each is held to the bytes the file has before anything
// is allocated for it.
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

// The bytes a shape of a type takes, if it fits in 64 bits.
std::optional<std::uint64_t> bytes_of(ElementType type, std::span<const std::uint64_t> shape);

// What a .npy file's header says: the array's type and shape, where its data
// start and how many bytes they take.
struct NpyLayout {
  ElementType type = ElementType::U8;
  std::vector<std::uint64_t> shape;
  std::uint64_t data_start = 0;
  std::uint64_t data_bytes = 0;
};
// The most a .npy header may take: numpy writes a few hundred bytes.
inline constexpr std::uint64_t kMaxNpyHeader = std::uint64_t{1} << 20;
// How many bytes of a .npy file hold its header, from its first bytes
// (`start`, at least 12 or the whole file): the data start there.
Result<std::uint64_t> npy_data_start(std::span<const std::uint8_t> start);
// The header of a .npy file whose first `data_start` bytes are `head`.
Result<NpyLayout> npy_layout(std::span<const std::uint8_t> head);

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

// Each format, read (`check` may be empty) and written.
Result<std::vector<Tensor>> read_npy(std::span<const std::uint8_t> bytes, const TensorCheck& check);
Result<std::vector<Tensor>> read_npz(std::span<const std::uint8_t> bytes, const TensorCheck& check);
Result<std::vector<Tensor>> read_safetensors(std::span<const std::uint8_t> bytes, const TensorCheck& check);
Result<std::vector<std::uint8_t>> write_npz(std::span<const Tensor> tensors);
Result<void> write_safetensors(std::span<const Tensor> tensors, const TensorFileSink& sink);

// Whether an .npz member can carry this name exactly, as numpy reads it
// back; the reason it cannot otherwise.
Result<void> npz_member_name(std::string_view name);

}  // namespace vorn_package::detail
