// The bindings' tensors: element types, what a binding's tensor is, its
// bytes gathered from the tile images or the runtime output, statistics of
// its values.

#include <vorn_package/tensors.hpp>

#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "base/guard.hpp"
#include "operations/record_access.hpp"
#include "operations/tensor_files.hpp"
#include "operations/tensor_streams.hpp"

namespace vorn_package {
namespace {

// Reads a T from a possibly unaligned byte pointer; copying through memcpy avoids reading the
// buffer through a pointer of another type.
template <class T>
T load(const std::uint8_t* bytes) noexcept {
  T value;
  std::memcpy(&value, bytes, sizeof(T));  // the host is little-endian, as the files are
  return value;
}

// Decodes an IEEE binary16 value: 5 exponent bits biased by 15 and 10 mantissa bits, so a normal
// value is (mantissa + 1024) · 2^(exponent − 25). For example, 0x3C00 has exponent 15 and mantissa
// 0, which gives 1024 · 2^−10 = 1.0. Exponent 0 is subnormal, so 0x0001 gives 2^−24. Exponent 31
// is infinity when the mantissa is zero and NaN otherwise.
double half_value(std::uint16_t h) noexcept {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  if (exponent == 31) return mantissa ? std::numeric_limits<double>::quiet_NaN() : sign * HUGE_VAL;
  return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

// Counts distinct tiles, so replicas of a binding on the same tile count once.
template <class Binding>
std::uint32_t tiles_of(const Binding& binding) {
  std::set<std::uint32_t> tiles;
  for (const auto& s : binding.slices()) tiles.insert(s.tile());
  return static_cast<std::uint32_t>(tiles.size());
}

// The tensor takes the layout's type and shape, so a flat layout yields a U8 tensor of one
// dimension holding every byte.
Tensor tensor_of(std::string_view name, const TensorLayout& layout, std::vector<std::uint8_t> bytes) {
  return Tensor{std::string(name), layout.type, layout.shape, std::move(bytes)};
}

// Each requested name must match a binding among the inputs, outputs or weights, and the first
// unmatched name is refused. An empty list passes, and a name given twice passes as once.
template <class App>
detail::Result<void> check_only(const App& app, std::span<const std::string> only) {
  for (const std::string& name : only) {
    bool found = false;
    for (auto list : {app.inputs(), app.outputs(), app.weights()}) {
      for (const auto& b : list) found |= b.name() == name;
    }
    if (!found) return detail::invalid("no binding named '{}'", name);
  }
  return {};
}

// Bindings come out in the order inputs, outputs, weights. Without a runtime output, an output
// still gets a row with its layout but no tensor.
template <class App>
detail::Result<std::vector<BindingTensor>> gather(const App& app, std::optional<std::span<const std::uint8_t>> runtime,
                                                 std::span<const std::string> only) {
  if (auto ok = check_only(app, only); !ok) return std::unexpected(ok.error());
  auto wanted = [&](std::string_view name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  // Offsets are computed over every output, not just the wanted ones, so an output's index in the
  // full list still finds its base when `only` filters.
  std::optional<std::vector<std::uint64_t>> bases;
  if (runtime) {
    auto b = detail::output_bases(app, runtime->size());
    if (!b) return std::unexpected(b.error());
    bases = std::move(*b);
  }
  const auto segments = detail::segments_by_tile(app);
  std::vector<BindingTensor> out;
  auto add = [&](const auto& binding, BindingKind kind, std::size_t index) -> std::expected<void, PackageError> {
    if (!wanted(binding.name())) return {};
    const TensorLayout layout = detail::layout_of(binding);
    BindingTensor t{.name = std::string(binding.name()), .kind = kind, .tiles = tiles_of(binding), .layout = layout};
    // Inputs and weights come from the tile images; package_stream refuses a binding whose stream
    // far exceeds what its slices hold, before allocating it.
    if (kind != BindingKind::Output) {
      auto stream = detail::package_stream(binding, layout, segments);
      if (!stream) return std::unexpected(stream.error());
      t.tensor = tensor_of(binding.name(), layout, std::move(*stream));
    } else if (bases) {
      // This stays inside the runtime output because output_bases checked that the outputs'
      // extents, summed in order, fit in its size.
      const auto bytes = runtime->subspan((*bases)[index], layout.bytes);
      t.tensor = tensor_of(binding.name(), layout, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    out.push_back(std::move(t));
    return {};
  };
  std::size_t i = 0;
  for (const auto& b : app.inputs()) {
    if (auto ok = add(b, BindingKind::Input, i++); !ok) return std::unexpected(ok.error());
  }
  i = 0;
  for (const auto& b : app.outputs()) {
    if (auto ok = add(b, BindingKind::Output, i++); !ok) return std::unexpected(ok.error());
  }
  i = 0;
  for (const auto& b : app.weights()) {
    if (auto ok = add(b, BindingKind::Weight, i++); !ok) return std::unexpected(ok.error());
  }
  return out;
}

// An export a piece at a time: the header from the layouts, then each
// tensor's bytes, an output's straight from the runtime output, an input's
// or weight's straight from the segment that holds it, gathered into a
// reused buffer only where no one segment does. A piece is at most 1 MB:
// a copy through a larger buffer falls out of the caches and runs at a
// fraction of the speed.
constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;

// Npz goes through gather and write_tensor_file with every tensor held in memory. Npy and
// safetensors are written as a header followed by each tensor's bytes in pieces, so memory stays
// bounded by kPiece whatever the tensors' size.
template <class App>
detail::Result<TensorsWritten> stream(const App& app, std::optional<std::span<const std::uint8_t>> runtime,
                                      std::span<const std::string> only, TensorFileKind kind,
                                      const TensorFileSink& sink) {
  TensorsWritten written;
  if (kind == TensorFileKind::Npz) {
    auto all = gather(app, runtime, only);
    if (!all) return std::unexpected(all.error());
    std::vector<Tensor> tensors;
    for (BindingTensor& b : *all) {
      if (b.tensor) {
        written.bytes += b.tensor->data.size();
        tensors.push_back(std::move(*b.tensor));
      }
    }
    written.tensors = tensors.size();
    if (auto ok = write_tensor_file(tensors, kind, sink); !ok) return std::unexpected(ok.error());
    return written;
  }
  if (auto ok = check_only(app, only); !ok) return std::unexpected(ok.error());
  std::optional<std::vector<std::uint64_t>> bases;
  if (runtime) {
    auto b = detail::output_bases(app, runtime->size());
    if (!b) return std::unexpected(b.error());
    bases = std::move(*b);
  }
  using BindingT = std::remove_cvref_t<decltype(app.inputs()[0])>;
  struct Picked {
    BindingT binding;
    std::optional<std::uint64_t> base;  // an output's, in the runtime output
    TensorLayout layout;
  };
  std::vector<Picked> picked;
  auto pick = [&](const auto& list, bool outputs) {
    std::size_t i = 0;
    for (const auto& b : list) {
      const std::size_t index = i++;
      if (!only.empty() && std::find(only.begin(), only.end(), b.name()) == only.end()) continue;
      // Without a runtime output, outputs are left out of the file entirely, unlike gather, which
      // lists them without a tensor.
      if (outputs && !bases) continue;
      picked.push_back({b, outputs ? std::optional((*bases)[index]) : std::nullopt, detail::layout_of(b)});
    }
  };
  pick(app.inputs(), false);
  pick(app.outputs(), true);
  pick(app.weights(), false);
  // Every extent is checked before the header goes to the sink, so a refusal here writes nothing.
  for (const Picked& p : picked) {
    if (!p.base) {
      if (auto ok = detail::check_extent(p.binding, p.layout); !ok) return std::unexpected(ok.error());
    }
  }
  if (kind == TensorFileKind::Npy) {
    // Zero picked tensors is refused as well as several.
    if (picked.size() != 1) return detail::invalid("a .npy file holds one tensor, not {}", picked.size());
    if (auto ok = sink(detail::npy_header(picked[0].layout.type, picked[0].layout.shape)); !ok) {
      return std::unexpected(ok.error());
    }
  } else {
    std::vector<detail::TensorHead> heads;
    // The heads are listed in picked order, which is the same order the data are written below, as
    // safetensors_header requires.
    for (const Picked& p : picked) heads.push_back({p.binding.name(), p.layout.type, p.layout.shape, p.layout.bytes});
    auto head = detail::safetensors_header(heads);
    if (!head) return std::unexpected(head.error());
    if (auto ok = sink(*head); !ok) return std::unexpected(ok.error());
  }
  const auto segments = detail::segments_by_tile(app);
  static const std::vector<detail::SegmentPiece> kNone;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> zero_piece;
  // Allocates the zero buffer only on the first use and sends holes in pieces of at most kPiece.
  // For example, 2.5 MB of zeros goes out as 1 MB, 1 MB and 0.5 MB.
  auto zeros = [&](std::uint64_t n) -> std::expected<void, PackageError> {
    if (n > 0 && zero_piece.empty()) zero_piece.assign(kPiece, 0);
    for (; n > 0;) {
      const std::uint64_t k = std::min<std::uint64_t>(n, zero_piece.size());
      if (auto ok = sink(std::span(zero_piece).first(k)); !ok) return ok;
      n -= k;
    }
    return {};
  };
  for (const Picked& p : picked) {
    const std::uint64_t bytes = p.layout.bytes;
    written.bytes += bytes;
    ++written.tensors;
    if (p.base) {
      if (auto ok = sink(runtime->subspan(*p.base, bytes)); !ok) return std::unexpected(ok.error());
      continue;
    }
    // Covers are disjoint and sorted by begin. The stretches between them, and past the last, are
    // zeros, just as package_stream leaves them in its zero-initialised vector.
    const auto covers = detail::covers_of(p.binding.slices());
    std::uint64_t at = 0;
    for (const detail::Cover& c : covers) {
      // The stream ends at layout.bytes, so a cover starting at or past it adds nothing, and one
      // crossing it is cut short.
      if (c.begin >= bytes) break;
      if (auto ok = zeros(c.begin - at); !ok) return std::unexpected(ok.error());
      const std::uint64_t end = std::min(c.end, bytes);
      auto found = segments.find(c.tile);
      const auto& pieces = found == segments.end() ? kNone : found->second;
      for (std::uint64_t b = c.begin; b < end;) {
        const std::uint64_t n = std::min(kPiece, end - b);
        // The cover's tile address belongs to its begin. For example, with begin 4096 and
        // tile_address 0x1000, the piece at b = 4096 + 0x100000 reads from address 0x101000.
        const std::uint64_t address = c.tile_address + (b - c.begin);
        // Bytes one segment alone holds go to the sink where they stand;
        // anything else (a gap, segments over each other) is gathered.
        if (auto in_place = detail::held_in_place(pieces, address, n); !in_place.empty()) {
          if (auto ok = sink(in_place); !ok) return std::unexpected(ok.error());
        } else {
          // Zeroed first because read_tile copies only where segment data stands and leaves the
          // rest of the buffer untouched.
          buffer.assign(n, 0);
          detail::read_tile(pieces, address, buffer);
          if (auto ok = sink(buffer); !ok) return std::unexpected(ok.error());
        }
        b += n;
      }
      at = end;
    }
    // Trailing bytes no cover reaches are written as zeros, so the sink always receives exactly
    // layout.bytes for this tensor.
    if (auto ok = zeros(bytes - at); !ok) return std::unexpected(ok.error());
  }
  return written;
}

}  // namespace

std::expected<TensorsWritten, PackageError> write_binding_tensors(
    const PackageView& app, std::optional<std::span<const std::uint8_t>> runtime_output,
    std::span<const std::string> only, TensorFileKind kind, const TensorFileSink& sink) {
  return detail::guarded<detail::Result<TensorsWritten>>(
      [&] { return stream(app, runtime_output, only, kind, sink); });
}

// Records are adapted through rec::App so the same templates serve both an Application and a
// PackageView.
std::expected<TensorsWritten, PackageError> write_binding_tensors(
    const Application& app, std::optional<std::span<const std::uint8_t>> runtime_output,
    std::span<const std::string> only, TensorFileKind kind, const TensorFileSink& sink) {
  return detail::guarded<detail::Result<TensorsWritten>>(
      [&] { return stream(detail::rec::App(app), runtime_output, only, kind, sink); });
}

// Returns nullopt for an unknown dtype, in which case layout_of falls back to a flat U8 layout and
// records the reason.
std::optional<ElementType> element_type(std::string_view dtype) noexcept {
  for (const ElementTypeInfo& t : kElementTypeInfo) {
    if (t.name == dtype) return t.type;
  }
  return std::nullopt;
}

std::string_view to_string(ElementType type) noexcept { return element_type_info(type).name; }
std::size_t element_size(ElementType type) noexcept { return element_type_info(type).size; }
bool is_float(ElementType type) noexcept { return element_type_info(type).real; }
// A U16 file tensor fits a BF16 binding: both take two bytes per element, and the bits are kept as
// they are.
bool tensor_type_fits(ElementType binding, ElementType file) noexcept {
  return file == binding || (binding == ElementType::BF16 && file == ElementType::U16);
}

// U64 and I64 values above 2^53 lose precision as doubles. BF16 is the upper half of an f32, so
// 0x3F80 becomes 0x3F800000, which is 1.0. Bool counts any nonzero byte as 1.
double element_value(ElementType type, const std::uint8_t* b) noexcept {
  switch (type) {
    case ElementType::U8: return b[0];
    case ElementType::I8: return static_cast<std::int8_t>(b[0]);
    case ElementType::U16: return load<std::uint16_t>(b);
    case ElementType::I16: return load<std::int16_t>(b);
    case ElementType::U32: return load<std::uint32_t>(b);
    case ElementType::I32: return load<std::int32_t>(b);
    case ElementType::U64: return static_cast<double>(load<std::uint64_t>(b));
    case ElementType::I64: return static_cast<double>(load<std::int64_t>(b));
    case ElementType::F16: return half_value(load<std::uint16_t>(b));
    case ElementType::BF16: return std::bit_cast<float>(std::uint32_t{load<std::uint16_t>(b)} << 16);
    case ElementType::F32: return load<float>(b);
    case ElementType::F64: return load<double>(b);
    case ElementType::Bool: return b[0] != 0;
  }
  // Reached only by a value outside the listed enumerators.
  return 0;
}

// An empty shape gives 1, a scalar, while any zero dimension gives 0. A product past 64 bits
// saturates at UINT64_MAX.
std::uint64_t Tensor::elements() const noexcept {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) {
    if (__builtin_mul_overflow(n, d, &n)) return UINT64_MAX;
  }
  return n;
}

// For example, {2, 3, 4} becomes "2x3x4".
std::string shape_text(std::span<const std::uint64_t> shape) {
  if (shape.empty()) return "scalar";
  std::string text;
  for (std::uint64_t d : shape) {
    if (!text.empty()) text += 'x';
    text += std::to_string(d);
  }
  return text;
}

std::string_view to_string(BindingKind kind) noexcept {
  switch (kind) {
    case BindingKind::Input: return "input";
    case BindingKind::Output: return "output";
    case BindingKind::Weight: return "weight";
  }
  return "";
}

TensorLayout tensor_layout(const Binding& binding) { return detail::layout_of(detail::rec::BindingRef(binding)); }
TensorLayout tensor_layout(const BindingView& binding) { return detail::layout_of(binding); }

std::expected<std::vector<BindingTensor>, PackageError> binding_tensors(
    const Application& app, std::optional<std::span<const std::uint8_t>> runtime_output,
    std::span<const std::string> only) {
  return detail::guarded<detail::Result<std::vector<BindingTensor>>>(
      [&] { return gather(detail::rec::App(app), runtime_output, only); });
}

std::expected<std::vector<BindingTensor>, PackageError> binding_tensors(
    const PackageView& app, std::optional<std::span<const std::uint8_t>> runtime_output,
    std::span<const std::string> only) {
  return detail::guarded<detail::Result<std::vector<BindingTensor>>>(
      [&] { return gather(app, runtime_output, only); });
}

// Statistics are filled only when the binding has a tensor, so an output listed without a runtime
// output has none.
TensorRow tensor_row(const BindingTensor& binding) {
  TensorRow row{.key = binding.name,
                .kind = std::string(to_string(binding.kind)),
                .dtype = std::string(to_string(binding.layout.type)),
                .shape = binding.layout.shape,
                .bytes = binding.layout.bytes,
                .tiles = binding.tiles,
                .note = binding.layout.flat_because};
  if (binding.tensor) {
    const TensorStats stats = tensor_stats(*binding.tensor);
    row.min = stats.min;
    row.max = stats.max;
    row.mean = stats.mean;
    row.nonfinite = stats.nonfinite;
  }
  return row;
}

namespace {

// Every f16's value, made once: a listing of a device's weights converts
// hundreds of millions of them, where ldexp per element takes seconds.
const float* half_values() noexcept {
  // Local static initialisation runs once even across threads. The table takes 256 KB, and every
  // f16 value converts to float exactly.
  static float table[65536];
  static const bool filled = [] {
    for (std::uint32_t h = 0; h < 65536; ++h) table[h] = static_cast<float>(half_value(static_cast<std::uint16_t>(h)));
    return true;
  }();
  (void)filled;
  return table;
}

// Non-finite values are only counted, so NaN and infinity never reach the sum, the minimum or the
// maximum.
struct Accumulator {
  double sum = 0, low = HUGE_VAL, high = -HUGE_VAL;
  std::uint64_t finite = 0, nonfinite = 0;
  void add(double v) {
    if (!std::isfinite(v)) {
      ++nonfinite;
      return;
    }
    ++finite;
    sum += v;
    low = std::min(low, v);
    high = std::max(high, v);
  }
};

// The loop per element type, so that the conversion is inlined.
template <class Convert>
void accumulate(const Tensor& tensor, std::size_t size, Accumulator& a, Convert convert) {
  const std::uint8_t* b = tensor.data.data();
  // Integer division drops any trailing partial element, so a short buffer is never read past its
  // end.
  const std::size_t n = tensor.data.size() / size;
  for (std::size_t i = 0; i < n; ++i, b += size) a.add(convert(b));
}

}  // namespace

// F16 and F32 get their own loops so the conversion is inlined, and the rest go through
// element_value. For example, F32 data {1, NaN, 3} gives nonfinite 1, min 1, max 3 and mean 2.
// With no finite value, min, max and mean keep TensorStats' defaults.
TensorStats tensor_stats(const Tensor& tensor) noexcept {
  TensorStats stats;
  const std::size_t size = element_size(tensor.type);
  Accumulator a;
  if (tensor.type == ElementType::F16) {
    const float* halves = half_values();
    accumulate(tensor, size, a, [&](const std::uint8_t* b) { return double{halves[load<std::uint16_t>(b)]}; });
  } else if (tensor.type == ElementType::F32) {
    accumulate(tensor, size, a, [](const std::uint8_t* b) { return double{load<float>(b)}; });
  } else {
    accumulate(tensor, size, a, [&](const std::uint8_t* b) { return element_value(tensor.type, b); });
  }
  stats.nonfinite = a.nonfinite;
  if (a.finite) {
    stats.min = a.low;
    stats.max = a.high;
    stats.mean = a.sum / static_cast<double>(a.finite);
  }
  return stats;
}

}  // namespace vorn_package
