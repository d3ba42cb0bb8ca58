// The files of tensors by kind: which kind a name is, and each kind's reader
// and writer (npy.cpp, npz.cpp, safetensors.cpp) behind the library's one
// catch boundary.

#include <vorn_package/tensors.hpp>

#include <fmt/format.h>

#include "base/guard.hpp"
#include "operations/tensor_files.hpp"

namespace vorn_package {
namespace {

using detail::Result;

// Rejects a tensor when bytes_of gives no size, or a size other than its data length. For example,
// a 4-byte type of shape [2, 3] must carry exactly 24 bytes.
Result<void> check_tensor(const Tensor& t) {
  const auto size = detail::bytes_of(t.type, t.shape);
  if (!size || *size != t.data.size()) {
    return detail::invalid("{}: shape {} of {} is not its {} bytes", detail::printable(t.name), shape_text(t.shape),
                           to_string(t.type), t.data.size());
  }
  return {};
}

// numpy's own empty archive, which libzip does not write: the end record
// of a zip of no members.
constexpr std::uint8_t kEmptyZip[22] = {'P', 'K', 5, 6};

}  // namespace

// Bytes below 0x20 and 0x7f become \xNN, so "a\nb" prints as a\x0ab. Only the first 80 bytes are
// kept, with "..." added when the text was longer. Bytes from 0x80 up pass through unchanged.
std::string detail::printable(std::string_view text) {
  std::string out;
  const bool cut = text.size() > 80;
  for (unsigned char c : text.substr(0, 80)) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return cut ? out + "..." : out;
}

// Only the exact, case-sensitive suffix decides, so "x.NPY" or a name with no suffix has no kind.
std::optional<TensorFileKind> tensor_file_kind(std::string_view path) noexcept {
  if (path.ends_with(".npz")) return TensorFileKind::Npz;
  if (path.ends_with(".npy")) return TensorFileKind::Npy;
  if (path.ends_with(".safetensors")) return TensorFileKind::Safetensors;
  return std::nullopt;
}

// Only .npz puts rules on a tensor's name, as a member name of the archive; the other kinds accept
// any name.
std::expected<void, PackageError> tensor_file_name(TensorFileKind kind, std::string_view name) {
  if (kind != TensorFileKind::Npz) return {};
  return detail::guarded<Result<void>>([&] { return detail::npz_member_name(name); });
}

std::expected<std::vector<Tensor>, PackageError> read_tensor_file(std::span<const std::uint8_t> bytes,
                                                                 TensorFileKind kind) {
  // An empty TensorCheck is false, so the readers' `if (check)` skips every header check.
  return read_tensor_file(bytes, kind, TensorCheck{});
}

std::expected<std::vector<Tensor>, PackageError> read_tensor_file(std::span<const std::uint8_t> bytes,
                                                                 TensorFileKind kind, const TensorCheck& check) {
  return detail::guarded<Result<std::vector<Tensor>>>([&]() -> Result<std::vector<Tensor>> {
    switch (kind) {
      case TensorFileKind::Npy: return detail::read_npy(bytes, check);
      case TensorFileKind::Npz: return detail::read_npz(bytes, check);
      case TensorFileKind::Safetensors: return detail::read_safetensors(bytes, check);
    }
    // Reached only for a kind value outside the enumerators.
    return detail::invalid("unknown kind of tensor file");
  });
}

std::expected<void, PackageError> write_tensor_file(std::span<const Tensor> tensors, TensorFileKind kind,
                                                    const TensorFileSink& sink) {
  return detail::guarded<Result<void>>([&]() -> Result<void> {
    for (const Tensor& t : tensors) {
      // Every tensor is checked before any byte reaches the sink, so a bad tensor late in the list
      // leaves no partial file behind.
      if (auto ok = check_tensor(t); !ok) return ok;
    }
    switch (kind) {
      case TensorFileKind::Npy: {
        // A .npy file is just one header followed by the data, so exactly one tensor fits.
        if (tensors.size() != 1) return detail::invalid("a .npy file holds one tensor, not {}", tensors.size());
        if (auto ok = sink(detail::npy_header(tensors[0].type, tensors[0].shape)); !ok) return ok;
        return sink(tensors[0].data);
      }
      case TensorFileKind::Npz: {
        // With no tensors, the fixed end record is written directly instead of calling write_npz.
        if (tensors.empty()) return sink(kEmptyZip);
        auto bytes = detail::write_npz(tensors);
        if (!bytes) return std::unexpected(bytes.error());
        return sink(*bytes);
      }
      case TensorFileKind::Safetensors: return detail::write_safetensors(tensors, sink);
    }
    return detail::invalid("unknown kind of tensor file");
  });
}

std::expected<std::vector<std::uint8_t>, PackageError> write_tensor_file(std::span<const Tensor> tensors,
                                                                        TensorFileKind kind) {
  std::vector<std::uint8_t> out;
  // The pieces are gathered in order, and this sink never fails. On an error the partly filled
  // buffer is dropped and only the error is returned.
  auto written = write_tensor_file(tensors, kind, [&](std::span<const std::uint8_t> piece) -> Result<void> {
    out.insert(out.end(), piece.begin(), piece.end());
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return out;
}

}  // namespace vorn_package
