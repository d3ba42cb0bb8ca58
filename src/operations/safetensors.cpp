// .safetensors: an 8-byte little-endian header length, a JSON header
// {NAME: {"dtype", "shape", "data_offsets"}} in the file's order, then the
// data. Offsets and sizes are held to the data the file has, and tensors'
// data may not overlap.

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "operations/tensor_files.hpp"

namespace vorn_package::detail {
namespace {

// Scans kElementTypeInfo in order and returns the first type whose safetensors name equals `dtype`
// exactly. An unknown name gives nullopt, which the reader turns into an error naming the dtype.
std::optional<ElementType> safetensors_type(std::string_view dtype) {
  for (const ElementTypeInfo& t : kElementTypeInfo) {
    if (t.safetensors == dtype) return t.type;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<Tensor>> read_safetensors(std::span<const std::uint8_t> bytes, const TensorCheck& check) {
  if (bytes.size() < 8) return invalid("not a .safetensors file: {} bytes, no header length", bytes.size());
  std::uint64_t n = 0;
  // The length is read little-endian: byte 7 is shifted in first, so byte 0 ends lowest. For
  // example, 10 00 00 00 00 00 00 00 gives n = 16.
  for (int i = 7; i >= 0; --i) n = (n << 8) | bytes[static_cast<std::size_t>(i)];
  // Comparing with size - 8 cannot underflow, since size >= 8 was checked, and unlike 8 + n it
  // cannot overflow for a huge n.
  if (n > bytes.size() - 8) {
    return invalid("a .safetensors header of {} bytes past the end of the file ({} bytes)", n, bytes.size());
  }
  // In the file's order.
  const auto header =
      nlohmann::ordered_json::parse(bytes.begin() + 8, bytes.begin() + 8 + static_cast<std::ptrdiff_t>(n), nullptr, false);
  // Parsing with no callback and exceptions off yields a discarded value for bad JSON instead of
  // throwing, so both malformed text and a non-object header end here.
  if (header.is_discarded() || !header.is_object()) return invalid("a .safetensors header that is no JSON object");
  // data_offsets count from data_start. For example, n = 16 in a 100-byte file gives data_start 24
  // and data_size 76.
  const std::uint64_t data_start = 8 + n, data_size = bytes.size() - data_start;
  std::vector<Tensor> out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& [name, entry] : header.items()) {
    // The metadata entry is not a tensor and has no dtype, shape or offsets to check.
    if (name == "__metadata__") continue;
    auto bad = [&](std::string_view why) {
      return std::unexpected(
          PackageError::invalid(fmt::format("a .safetensors tensor '{}' with {}", printable(name), why)));
    };
    if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") || !entry.contains("data_offsets")) {
      return bad("no dtype, shape or data_offsets");
    }
    const auto& dtype = entry["dtype"];
    const auto& shape = entry["shape"];
    const auto& offsets = entry["data_offsets"];
    if (!dtype.is_string()) return bad("a dtype that is no string");
    const auto type = safetensors_type(dtype.get<std::string>());
    if (!type) return bad(fmt::format("dtype '{}', which no binding has", printable(dtype.get<std::string>())));
    Tensor t{.name = name, .type = *type};
    if (!shape.is_array()) return bad("a shape that is no list");
    for (const auto& d : shape) {
      if (!d.is_number_unsigned()) return bad("a shape that is no list of whole numbers");
      t.shape.push_back(d.get<std::uint64_t>());
    }
    if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
        !offsets[1].is_number_unsigned()) {
      return bad("data_offsets that are no [BEGIN, END]");
    }
    const auto begin = offsets[0].get<std::uint64_t>(), end = offsets[1].get<std::uint64_t>();
    // begin <= end <= data_size keeps the range inside the data, so end - begin and the copy below
    // cannot underflow or run past the file.
    if (begin > end || end > data_size) {
      return bad(fmt::format("data_offsets [{}, {}] out of its {} bytes of data", begin, end, data_size));
    }
    // The shape must account for every byte exactly. A 4-byte type of shape [2, 3] needs 24 bytes,
    // so offsets [0, 24]. No size from bytes_of also fails.
    const auto size = bytes_of(*type, t.shape);
    if (!size || *size != end - begin) {
      return bad(fmt::format("shape {} of {} in {} bytes", shape_text(t.shape), element_type_info(*type).safetensors, end - begin));
    }
    // The caller's check sees only the header and runs before the bytes are copied, so a rejected
    // tensor costs no copy.
    if (check) {
      if (auto ok = check(TensorHeader{name, t.type, t.shape}); !ok) return std::unexpected(ok.error());
    }
    ranges.emplace_back(begin, end);
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(data_start + begin);
    // The data is copied out, so the returned tensors do not refer to `bytes`.
    t.data.assign(from, from + static_cast<std::ptrdiff_t>(end - begin));
    out.push_back(std::move(t));
  }
  // Sorted by begin, only neighbours need comparing: [0, 24] and [16, 40] overlap because 16 < 24,
  // while [0, 24] and [24, 40] merely touch and pass.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) {
      return invalid("a .safetensors file whose tensors' data overlap (bytes {} to {})", ranges[i].first,
                             ranges[i - 1].second);
    }
  }
  return out;
}

// The header is sent first, then each tensor's data in the same order its offsets were assigned,
// so they line up. The first failing sink call stops the writing, and its error is returned.
Result<void> write_safetensors(std::span<const Tensor> tensors, const TensorFileSink& sink) {
  std::vector<TensorHead> heads;
  for (const Tensor& t : tensors) heads.push_back({t.name, t.type, t.shape, t.data.size()});
  auto head = safetensors_header(heads);
  if (!head) return std::unexpected(head.error());
  if (auto ok = sink(*head); !ok) return ok;
  for (const Tensor& t : tensors) {
    if (auto ok = sink(t.data); !ok) return ok;
  }
  return {};
}

// Offsets are assigned back to back from each head's byte count: 24 then 8 bytes give [0, 24] and
// [24, 32]. A repeated name, or the metadata key, is refused because the header could not hold
// both or the reader would skip it.
Result<std::vector<std::uint8_t>> safetensors_header(std::span<const TensorHead> tensors) {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  std::uint64_t offset = 0;
  for (const TensorHead& t : tensors) {
    const std::string name(t.name);
    if (header.contains(name) || name == "__metadata__") {
      return invalid("{}: named twice", printable(name));
    }
    header[name] = {{"dtype", element_type_info(t.type).safetensors},
                    {"shape", std::vector<std::uint64_t>(t.shape.begin(), t.shape.end())},
                    {"data_offsets", {offset, offset + t.bytes}}};
    offset += t.bytes;
  }
  std::string text = header.dump();
  // The data start 8-aligned, as the format's own writer pads: with spaces.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::vector<std::uint8_t> head(8);
  // The stored length is that of the padded text, in little-endian order, matching how
  // read_safetensors decodes it.
  for (int i = 0; i < 8; ++i) head[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(text.size() >> (8 * i));
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

}  // namespace vorn_package::detail
