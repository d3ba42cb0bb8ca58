// A run's outputs checked against the model's reference, element by
// element, naming the tile that holds each wrong value: an analysis of a
// run over the bindings' tensors (tensors.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorn_package/error.hpp>
#include <vorn_package/export.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/tensors.hpp>
#include <vorn_package/views.hpp>

namespace vorn_package {

// A run's outputs against a reference, as numpy's isclose(run, reference,
// equal_nan=True): |a - b| <= atol + rtol * |b|, floats in float64, integers
// and bool exactly unless an atol is given.

// What verify's rows are per: an output tensor, a tile.
enum class VerifyKey { Tensor, Tile };
inline constexpr VerifyKey kVerifyKeys[] = {VerifyKey::Tensor, VerifyKey::Tile};
[[nodiscard]] VORN_PACKAGE_EXPORT const char* to_string(VerifyKey key);  // "tensor", "tile"
[[nodiscard]] VORN_PACKAGE_EXPORT std::optional<VerifyKey> verify_key(std::string_view name);

struct VerifyOptions {
  double rtol = 1e-5;
  std::optional<double> atol;  // none: 1e-8 for floats, exact for the rest
};

struct VerifyTensorRow {
  std::string key;
  std::string dtype;
  std::uint64_t elements = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t nan_mismatches = 0;             // of those, a NaN against a number
  std::optional<double> max_abs_error;          // over compared pairs without a NaN
  std::optional<double> max_rel_error;          // |a - b| / |b| where b != 0
  std::optional<std::uint64_t> worst_index;     // the mismatch of the largest |a - b|, the lowest on ties
  std::vector<std::uint32_t> tiles;             // holding mismatching elements, ascending
  friend bool operator==(const VerifyTensorRow&, const VerifyTensorRow&) = default;
};

struct VerifyTileRow {
  std::uint32_t key = 0;  // the tile
  std::uint64_t elements = 0;
  std::uint64_t mismatches = 0;
  friend bool operator==(const VerifyTileRow&, const VerifyTileRow&) = default;
};

struct Verification {
  double rtol = 1e-5;
  double atol = 1e-8;
  std::vector<VerifyTensorRow> tensors;  // by mismatches descending, then key
  std::vector<VerifyTileRow> tiles;      // by mismatches descending, then tile
  std::vector<std::string> missing;      // outputs the reference does not name
  [[nodiscard]] bool mismatched() const noexcept {
    for (const VerifyTensorRow& r : tensors) {
      if (r.mismatches) return true;
    }
    return false;
  }
};

// The outputs the reference names against the run's. A reference that names
// no tensor, a reference tensor that is no output binding or of another
// type or shape (u16 stands for bf16: tensor_type_fits), and a runtime
// output shorter than the outputs are refused. An element's tile is that of
// the slice holding its first byte.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<Verification, PackageError> verify(
    const Application& app, std::span<const std::uint8_t> runtime_output, std::span<const Tensor> reference,
    VerifyOptions options = {});
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<Verification, PackageError> verify(
    const PackageView& app, std::span<const std::uint8_t> runtime_output, std::span<const Tensor> reference,
    VerifyOptions options = {});
// verify()'s check of a reference tensor's name, type and shape, for
// read_tensor_file(). The package must outlive the check.
[[nodiscard]] VORN_PACKAGE_EXPORT TensorCheck reference_tensor_check(const Application& app);
[[nodiscard]] VORN_PACKAGE_EXPORT TensorCheck reference_tensor_check(const PackageView& app);

}  // namespace vorn_package
