// The tensors behind the bindings: a binding's bytes gathered from the tile
// images (inputs and weights) or from a runtime output (outputs), written
// back into the segments that hold them, and read from and written to the
// files numpy and the model's tools use (.npy, .npz, .safetensors). A run's
// outputs checked against a reference are an analysis: verify.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorn_package/error.hpp>
#include <vorn_package/export.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/views.hpp>

namespace vorn_package {

// ---------------------------------------------------------------------------
// Element types, by a binding's dtype text; little-endian, bool one byte.

enum class ElementType : std::uint8_t { U8, I8, U16, I16, U32, I32, U64, I64, F16, BF16, F32, F64, Bool };

// What an element type is, and the name each file format gives it. The one
// list of them: the command line's choices, the files' readers and writers
// and the Python module read it.
struct ElementTypeInfo {
  ElementType type;
  std::string_view name;         // a binding's dtype text: "f16"
  std::size_t size;              // bytes
  bool real;                     // a floating-point type
  std::string_view numpy;        // numpy's descr as numpy writes it; bf16, which numpy lacks, as its bits
  std::string_view safetensors;  // the safetensors dtype
};
inline constexpr std::array<ElementTypeInfo, 13> kElementTypeInfo{{
    {ElementType::U8, "u8", 1, false, "|u1", "U8"},
    {ElementType::I8, "i8", 1, false, "|i1", "I8"},
    {ElementType::U16, "u16", 2, false, "<u2", "U16"},
    {ElementType::I16, "i16", 2, false, "<i2", "I16"},
    {ElementType::U32, "u32", 4, false, "<u4", "U32"},
    {ElementType::I32, "i32", 4, false, "<i4", "I32"},
    {ElementType::U64, "u64", 8, false, "<u8", "U64"},
    {ElementType::I64, "i64", 8, false, "<i8", "I64"},
    {ElementType::F16, "f16", 2, true, "<f2", "F16"},
    {ElementType::BF16, "bf16", 2, true, "<u2", "BF16"},
    {ElementType::F32, "f32", 4, true, "<f4", "F32"},
    {ElementType::F64, "f64", 8, true, "<f8", "F64"},
    {ElementType::Bool, "bool", 1, false, "|b1", "BOOL"},
}};
inline constexpr auto kElementTypes = [] {
  std::array<ElementType, kElementTypeInfo.size()> types{};
  for (std::size_t i = 0; i < types.size(); ++i) types[i] = kElementTypeInfo[i].type;
  return types;
}();
constexpr const ElementTypeInfo& element_type_info(ElementType type) noexcept {
  return kElementTypeInfo[static_cast<std::size_t>(type)];
}

// "f16" -> F16; nullopt for a dtype that is none of them.
[[nodiscard]] VORN_PACKAGE_EXPORT std::optional<ElementType> element_type(std::string_view dtype) noexcept;
[[nodiscard]] VORN_PACKAGE_EXPORT std::string_view to_string(ElementType type) noexcept;  // "f16"
[[nodiscard]] VORN_PACKAGE_EXPORT std::size_t element_size(ElementType type) noexcept;
[[nodiscard]] VORN_PACKAGE_EXPORT bool is_float(ElementType type) noexcept;
// Whether a file's tensor of type `file` holds a binding of type `binding`:
// the same type, or u16 for bf16 (numpy has no bf16; its files, ours
// included, hold a bf16 tensor's bits as <u2).
[[nodiscard]] VORN_PACKAGE_EXPORT bool tensor_type_fits(ElementType binding, ElementType file) noexcept;

// An element of `bytes` (at least element_size(type) of them) as a double:
// f16 and bf16 widened exactly, 64-bit integers rounded to the nearest.
[[nodiscard]] VORN_PACKAGE_EXPORT double element_value(ElementType type, const std::uint8_t* bytes) noexcept;

// A tensor: a type and a shape (C order; empty: a scalar) over its bytes.
struct Tensor {
  std::string name;
  ElementType type = ElementType::U8;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint8_t> data;  // elements() * element_size(type) bytes
  // The product of the shape (1 for a scalar); saturates at UINT64_MAX.
  [[nodiscard]] VORN_PACKAGE_EXPORT std::uint64_t elements() const noexcept;
  friend bool operator==(const Tensor&, const Tensor&) = default;
};

// What a file says of a tensor before its bytes are read: its name (empty
// in a .npy file), type and shape.
struct TensorHeader {
  std::string_view name;
  ElementType type;
  std::span<const std::uint64_t> shape;
};
// A reader's check of a tensor's header: an error refuses the file before
// the tensor's bytes are copied or inflated.
using TensorCheck = std::function<std::expected<void, PackageError>(const TensorHeader&)>;

// "2x3" ("scalar" for an empty shape).
[[nodiscard]] VORN_PACKAGE_EXPORT std::string shape_text(std::span<const std::uint64_t> shape);

// ---------------------------------------------------------------------------
// The bindings' tensors.

enum class BindingKind : std::uint8_t { Input, Output, Weight };
[[nodiscard]] VORN_PACKAGE_EXPORT std::string_view to_string(BindingKind kind) noexcept;  // "input"

// What a binding's tensor is: its dtype and shape when they describe its
// bytes, else flat u8 over them and why ("unknown dtype 'q4'", "shape 2x3
// of f32 is 24 bytes, its slices hold 32").
struct TensorLayout {
  ElementType type = ElementType::U8;
  std::vector<std::uint64_t> shape;
  std::uint64_t bytes = 0;  // the binding's size: the end of its furthest slice
  std::optional<std::string> flat_because;
  friend bool operator==(const TensorLayout&, const TensorLayout&) = default;
};
[[nodiscard]] VORN_PACKAGE_EXPORT TensorLayout tensor_layout(const Binding& binding);
[[nodiscard]] VORN_PACKAGE_EXPORT TensorLayout tensor_layout(const BindingView& binding);

struct BindingTensor {
  std::string name;
  BindingKind kind = BindingKind::Input;
  std::uint32_t tiles = 0;       // distinct tiles of its slices
  TensorLayout layout;           // its type and shape, or flat and why
  std::optional<Tensor> tensor;  // an output's only with a runtime output
};

// A binding's row in the tensors' listing: what it is, and over its finite
// values (when it has values) min, max and mean, and how many are not.
struct TensorRow {
  std::string key;    // the binding's name
  std::string kind;   // input, output, weight
  std::string dtype;  // its element type (u8 when flat)
  std::vector<std::uint64_t> shape;
  std::uint64_t bytes = 0;
  std::uint32_t tiles = 0;
  std::optional<double> min, max, mean;
  std::optional<std::uint64_t> nonfinite;
  std::optional<std::string> note;  // why it is flat
  friend bool operator==(const TensorRow&, const TensorRow&) = default;
};
[[nodiscard]] VORN_PACKAGE_EXPORT TensorRow tensor_row(const BindingTensor& binding);

// Every binding's tensor in binding order (inputs, outputs, weights as the
// package lists them): inputs' and weights' from the tile images, outputs'
// from `runtime_output` when given (nullopt otherwise). `only` picks by
// name (every name must be a binding's). A runtime output shorter than all
// outputs together is refused.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<std::vector<BindingTensor>, PackageError> binding_tensors(
    const Application& app, std::optional<std::span<const std::uint8_t>> runtime_output = std::nullopt,
    std::span<const std::string> only = {});
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<std::vector<BindingTensor>, PackageError> binding_tensors(
    const PackageView& app, std::optional<std::span<const std::uint8_t>> runtime_output = std::nullopt,
    std::span<const std::string> only = {});

// The package with the named inputs and weights holding these tensors: each
// stream byte written at the tile address of every slice that covers it,
// into that tile's segment there (a segment's data lengthened with zeros up
// to the last nonzero byte written into its zero-filled tail). Refused,
// naming the binding (and the tile and address of a byte): a name that is
// no input or weight, a tensor of another type or shape, a nonzero byte no
// slice covers or that falls where no segment lies. Nothing else changes.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<Application, PackageError> with_tensors(
    Application app, std::span<const Tensor> tensors);
// with_tensors()'s check of a tensor's name, type and shape, for
// read_tensor_file(): a file's tensor that could not be set is refused
// before its bytes are read. The package must outlive the check.
[[nodiscard]] VORN_PACKAGE_EXPORT TensorCheck settable_tensor_check(const Application& app);
[[nodiscard]] VORN_PACKAGE_EXPORT TensorCheck settable_tensor_check(const PackageView& app);

// Over a tensor's finite elements: min, max, mean (none without any), and
// how many are NaN or infinite.
struct TensorStats {
  std::optional<double> min, max, mean;
  std::uint64_t nonfinite = 0;
  friend bool operator==(const TensorStats&, const TensorStats&) = default;
};
[[nodiscard]] VORN_PACKAGE_EXPORT TensorStats tensor_stats(const Tensor& tensor) noexcept;

// ---------------------------------------------------------------------------
// Files: numpy's .npy and .npz (stored or deflated members NAME.npy), and
// .safetensors. bf16 is numpy's <u2 (its bits).

enum class TensorFileKind : std::uint8_t { Npy, Npz, Safetensors };
// By the name's extension; nullopt for another.
[[nodiscard]] VORN_PACKAGE_EXPORT std::optional<TensorFileKind> tensor_file_kind(std::string_view path) noexcept;

// The tensors of a file, in its order. A damaged or hostile file (a header
// past the end, overlapping or out-of-file offsets, Fortran order, a member
// that is no .npy, an .npz member whose CRC-32 or size is not what its
// entry and its .npy header say) is refused with one line naming the
// tensor; an .npz member is inflated to the size its .npy header announces
// and no further, and nothing is allocated beyond what the file holds.
// `check`, when given, sees each tensor's header before its bytes.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<std::vector<Tensor>, PackageError> read_tensor_file(
    std::span<const std::uint8_t> bytes, TensorFileKind kind);
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<std::vector<Tensor>, PackageError> read_tensor_file(
    std::span<const std::uint8_t> bytes, TensorFileKind kind, const TensorCheck& check);
// Whether a file of this kind carries a tensor of this name exactly, as
// numpy and the format's own readers read it back: an .npz member's name
// holds no NUL byte, nor control characters beside letters past ASCII (a
// zip marks a name UTF-8 only when it could be nothing else). The refusal
// names the tensor.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<void, PackageError> tensor_file_name(TensorFileKind kind,
                                                                                   std::string_view name);
// The file of these tensors (a .npy holds exactly one). bf16 tensors in a
// numpy file are <u2 and read back as u16.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<std::vector<std::uint8_t>, PackageError> write_tensor_file(
    std::span<const Tensor> tensors, TensorFileKind kind);
// The same, handed to `sink` piece by piece (a .safetensors file's data
// straight from the tensors, without a copy of them all).
using TensorFileSink = std::function<std::expected<void, PackageError>(std::span<const std::uint8_t>)>;
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<void, PackageError> write_tensor_file(std::span<const Tensor> tensors,
                                                                                   TensorFileKind kind,
                                                                                   const TensorFileSink& sink);

// The bindings' tensors (picked as binding_tensors() picks them) written as
// a file: a .safetensors or .npy file streamed to `sink`, each tensor's
// bytes gathered a few MB at a time, so that the memory an export takes
// does not grow with the tensors; an .npz is made whole (its zip needs every
// member at once). Returns how many tensors and bytes of data it wrote.
struct TensorsWritten {
  std::size_t tensors = 0;
  std::uint64_t bytes = 0;
};
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<TensorsWritten, PackageError> write_binding_tensors(
    const PackageView& app, std::optional<std::span<const std::uint8_t>> runtime_output,
    std::span<const std::string> only, TensorFileKind kind, const TensorFileSink& sink);
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<TensorsWritten, PackageError> write_binding_tensors(
    const Application& app, std::optional<std::span<const std::uint8_t>> runtime_output,
    std::span<const std::string> only, TensorFileKind kind, const TensorFileSink& sink);

}  // namespace vorn_package
