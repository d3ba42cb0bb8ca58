// A run's outputs against a reference, element by element as numpy's
// isclose(run, reference, equal_nan=True), each element counted to the tile
// whose slice holds its first byte.

#include <vorn_package/verify.hpp>

#include <cmath>
#include <map>
#include <set>

#include "base/guard.hpp"
#include "operations/record_access.hpp"
#include "operations/tensor_checks.hpp"
#include "operations/tensor_files.hpp"
#include "operations/tensor_streams.hpp"

namespace vorn_package {
namespace {

constexpr double kFloatAtol = 1e-8;

struct TileCount {
  std::uint64_t elements = 0, mismatches = 0;
};

template <class App>
detail::Result<Verification> check(const App& app, std::span<const std::uint8_t> runtime,
                                   std::span<const Tensor> reference, VerifyOptions options) {
  // Writing !(x >= 0) refuses NaN as well as negative tolerances.
  if (!(options.rtol >= 0) || (options.atol && !(*options.atol >= 0))) {
    return detail::invalid("tolerances are numbers of at least 0");
  }
  // Gives each output's byte offset into the runtime output. They are indexed below by the
  // output's position in app.outputs().
  auto bases = detail::output_bases(app, runtime.size());
  if (!bases) return std::unexpected(bases.error());
  Verification out{.rtol = options.rtol, .atol = options.atol.value_or(kFloatAtol)};
  std::map<std::uint32_t, TileCount> per_tile;
  // Duplicate reference names are refused before anything is compared.
  std::set<std::string_view> named;
  for (const Tensor& r : reference) {
    if (!named.insert(r.name).second) return detail::invalid("{}: named twice in the reference", detail::printable(r.name));
  }
  std::size_t index = 0;
  std::vector<std::pair<std::size_t, std::size_t>> compared;  // (output index, reference index)
  for (const auto& binding : app.outputs()) {
    const std::size_t o = index++;
    // An output with no reference tensor of its name is listed as missing, not refused.
    auto r = std::find_if(reference.begin(), reference.end(), [&](const Tensor& t) { return t.name == binding.name(); });
    if (r == reference.end()) {
      out.missing.emplace_back(binding.name());
      continue;
    }
    compared.emplace_back(o, static_cast<std::size_t>(r - reference.begin()));
  }
  // An empty reference is refused even though every output would simply be listed as missing.
  if (reference.empty()) return detail::invalid("the reference holds no tensors: nothing to compare");
  // Each reference tensor is checked against the application, including those that match no
  // output.
  for (const Tensor& r : reference) {
    auto checked = detail::check_reference(app, TensorHeader{r.name, r.type, r.shape});
    if (!checked) return std::unexpected(checked.error());
  }
  for (const auto& [o, ri] : compared) {
    const auto binding = app.outputs()[o];
    const Tensor& ref = reference[ri];
    const TensorLayout layout = detail::layout_of(binding);
    // Sizes must agree exactly, so the subspan below stays inside the reference's bytes.
    if (ref.data.size() != layout.bytes) {
      return detail::invalid("{}: the reference holds {} bytes, the output {}", detail::printable(ref.name), ref.data.size(), layout.bytes);
    }
    const auto run = runtime.subspan((*bases)[o], layout.bytes);
    const std::size_t size = element_size(layout.type);
    const bool real = is_float(layout.type);
    // Integers and bools are compared by bytes only when no atol was given. With an atol, they go
    // through the tolerance path like floats.
    const bool exact = !real && !options.atol;
    const double atol = options.atol.value_or(kFloatAtol);
    const auto covers = detail::covers_of(binding.slices());
    std::size_t cover = 0;
    VerifyTensorRow row{.key = std::string(binding.name()), .dtype = std::string(to_string(layout.type))};
    std::set<std::uint32_t> bad_tiles;
    // Starting at -1 lets the first mismatch become the worst even when its difference is 0.
    double worst = -1;
    bool worst_nan = false;
    const std::uint64_t n = layout.bytes / size;
    row.elements = n;
    for (std::uint64_t e = 0; e < n; ++e) {
      const std::uint64_t byte = e * size;
      const std::uint8_t* pa = run.data() + byte;
      const std::uint8_t* pb = ref.data.data() + byte;
      bool close;
      double diff = 0;
      bool nan_pair = false;
      if (exact) {
        // For bools, any two nonzero bytes are equal. Error maxima are still recorded for exact
        // types.
        close = std::memcmp(pa, pb, size) == 0 ||
                (layout.type == ElementType::Bool && (*pa != 0) == (*pb != 0));
        const double a = element_value(layout.type, pa), b = element_value(layout.type, pb);
        diff = std::fabs(a - b);
        if (b != 0) row.max_rel_error = std::max(row.max_rel_error.value_or(0), diff / std::fabs(b));
        row.max_abs_error = std::max(row.max_abs_error.value_or(0), diff);
      } else {
        const double a = element_value(layout.type, pa), b = element_value(layout.type, pb);
        if (std::isnan(a) || std::isnan(b)) {
          nan_pair = true;
          // With equal_nan, two NaNs are close. A NaN against a number is a mismatch that adds to
          // no error maximum.
          close = std::isnan(a) && std::isnan(b);
        } else if (a == b) {
          close = true;  // equal infinities too
        } else if (std::isinf(a) || std::isinf(b)) {
          close = false;
          // A mismatch against an infinity ranks above any finite difference.
          diff = HUGE_VAL;
        } else {
          diff = std::fabs(a - b);
          // The test is asymmetric, scaling rtol by the reference b. For example, with b = 100,
          // rtol 1e-5 and atol 1e-8, differences up to 0.00100001 pass.
          close = diff <= atol + options.rtol * std::fabs(b);
        }
        if (!nan_pair) {
          row.max_abs_error = std::max(row.max_abs_error.value_or(0), diff);
          if (b != 0 && std::isfinite(b)) row.max_rel_error = std::max(row.max_rel_error.value_or(0), diff / std::fabs(b));
        }
      }
      // The tile of the slice that holds the element's first byte.
      while (cover < covers.size() && covers[cover].end <= byte) ++cover;
      // The covers are walked with one cursor, so they must be ordered by byte. An element whose
      // first byte lies in no slice counts to no tile.
      const bool has_tile = cover < covers.size() && covers[cover].begin <= byte;
      if (has_tile) ++per_tile[covers[cover].tile].elements;
      if (!close) {
        ++row.mismatches;
        if (nan_pair) ++row.nan_mismatches;
        if (has_tile) {
          ++per_tile[covers[cover].tile].mismatches;
          bad_tiles.insert(covers[cover].tile);
        }
        // The worst: a NaN against a number beats any difference.
        if (!worst_nan && (nan_pair || diff > worst)) {
          worst = diff;
          worst_nan = nan_pair;
          row.worst_index = e;
        }
      }
    }
    // The std::set makes the bad tiles ascending and unique.
    row.tiles.assign(bad_tiles.begin(), bad_tiles.end());
    out.tensors.push_back(std::move(row));
  }
  // Tensors are ordered by most mismatches, then by name.
  std::sort(out.tensors.begin(), out.tensors.end(), [](const VerifyTensorRow& a, const VerifyTensorRow& b) {
    return a.mismatches != b.mismatches ? a.mismatches > b.mismatches : a.key < b.key;
  });
  // The map yields tiles in ascending order, and the stable sort keeps that order among tiles with
  // equal mismatches.
  for (const auto& [tile, count] : per_tile) out.tiles.push_back({tile, count.elements, count.mismatches});
  std::stable_sort(out.tiles.begin(), out.tiles.end(),
                   [](const VerifyTileRow& a, const VerifyTileRow& b) { return a.mismatches > b.mismatches; });
  return out;
}

}  // namespace

const char* to_string(VerifyKey key) { return key == VerifyKey::Tile ? "tile" : "tensor"; }

// Inverts to_string over kVerifyKeys. An unknown name gives nullopt.
std::optional<VerifyKey> verify_key(std::string_view name) {
  for (VerifyKey k : kVerifyKeys) {
    if (name == to_string(k)) return k;
  }
  return std::nullopt;
}

std::expected<Verification, PackageError> verify(const Application& app, std::span<const std::uint8_t> runtime_output,
                                                 std::span<const Tensor> reference, VerifyOptions options) {
  // An Application is read through rec::App, while a PackageView is passed to check as it is.
  return detail::guarded<detail::Result<Verification>>(
      [&] { return check(detail::rec::App(app), runtime_output, reference, options); });
}

std::expected<Verification, PackageError> verify(const PackageView& app, std::span<const std::uint8_t> runtime_output,
                                                 std::span<const Tensor> reference, VerifyOptions options) {
  return detail::guarded<detail::Result<Verification>>(
      [&] { return check(app, runtime_output, reference, options); });
}

TensorCheck reference_tensor_check(const Application& app) {
  // Wraps check_reference so each tensor header can be checked on its own against this
  // application.
  return detail::tensor_check(detail::rec::App(app), [](const auto& a, const TensorHeader& t) {
    return detail::check_reference(a, t);
  });
}

TensorCheck reference_tensor_check(const PackageView& app) {
  return detail::tensor_check(std::cref(app), [](const auto& a, const TensorHeader& t) {
    return detail::check_reference(a, t);
  });
}

}  // namespace vorn_package
