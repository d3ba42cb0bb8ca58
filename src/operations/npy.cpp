// numpy's .npy: the magic, a version, a header dict, then the data in C
// order. Written as numpy writes it; read as numpy reads it, with every
// length held to the bytes the file has.

#include <charconv>

#include <fmt/format.h>

#include "operations/tensor_files.hpp"

namespace vorn_package::detail {
namespace {

// The six bytes that open every .npy file: npy_data_start compares them, and npy_header writes
// them first.
constexpr std::string_view kNpyMagic = "\x93NUMPY";

// Compares the characters after the byte-order mark with each table entry's numpy code, skipping
// BF16, and returns the first match. '|' is taken only for one-byte types, so '|u1' passes and
// '|f4' is refused.
std::optional<ElementType> numpy_type(std::string_view descr) {
  // numpy writes the byte order of one-byte types as '|' and of wider ones
  // as '<'; '=' (native) is little-endian here, as the files are.
  if (descr.size() != 3 || (descr[0] != '<' && descr[0] != '|' && descr[0] != '=')) return std::nullopt;
  for (const ElementTypeInfo& t : kElementTypeInfo) {
    if (t.type == ElementType::BF16 || t.numpy.substr(1) != descr.substr(1)) continue;
    if (descr[0] == '|' && t.size > 1) return std::nullopt;  // wider types have a byte order
    return t.type;
  }
  return std::nullopt;
}

// The header's dict, as numpy writes it: {'descr': '<f4', 'fortran_order':
// False, 'shape': (2, 3), } — Python literals of these three kinds only.
class DictReader {
 public:
  explicit DictReader(std::string_view text) : text_(text) {}

  // Keys may come in any order, and all three must appear; an unknown key is refused. A comma
  // before the closing brace is accepted, because after a ',' the loop skips space and tries '}'
  // again.
  Result<void> parse(std::string& descr, bool& fortran, std::vector<std::uint64_t>& shape) {
    bool has_descr = false, has_order = false, has_shape = false;
    if (!eat('{')) return bad("no dict");
    while (true) {
      skip();
      if (eat('}')) break;
      std::string key;
      if (!string(key)) return bad("a key that is no string");
      skip();
      if (!eat(':')) return bad("no ':' after a key");
      skip();
      if (key == "descr") {
        if (!string(descr)) return bad("'descr' is no string (structured arrays are not tensors)");
        has_descr = true;
      } else if (key == "fortran_order") {
        if (take("True")) {
          fortran = true;
        } else if (take("False")) {
          fortran = false;
        } else {
          return bad("'fortran_order' is neither True nor False");
        }
        has_order = true;
      } else if (key == "shape") {
        if (!tuple(shape)) return bad("'shape' is no tuple of whole numbers");
        has_shape = true;
      } else {
        return bad(fmt::format("an unknown key '{}'", printable(key)));
      }
      skip();
      if (eat(',')) continue;
      skip();
      if (eat('}')) break;
      return bad("no ',' or '}' after a value");
    }
    if (!has_descr || !has_order || !has_shape) return bad("'descr', 'fortran_order' or 'shape' missing");
    return {};
  }

 private:
  static Result<void> bad(std::string why) {
    return std::unexpected(PackageError::invalid("a .npy header with " + why));
  }
  // Only spaces and newlines are skipped.
  void skip() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n')) ++at_;
  }
  bool eat(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool take(std::string_view word) {
    if (text_.substr(at_).starts_with(word)) {
      at_ += word.size();
      return true;
    }
    return false;
  }
  // Reads a string quoted with either quote, ending at the next quote of the same kind; escapes
  // are not read.
  bool string(std::string& out) {
    if (at_ >= text_.size() || (text_[at_] != '\'' && text_[at_] != '"')) return false;
    const char quote = text_[at_++];
    const std::size_t end = text_.find(quote, at_);
    if (end == std::string_view::npos) return false;
    out = std::string(text_.substr(at_, end - at_));
    at_ = end + 1;
    return true;
  }
  // Reads whole numbers between commas, accepting the trailing comma of a one-element tuple such
  // as '(3,)' and the empty '()' of a scalar. from_chars refuses a sign, and a value past 64 bits,
  // as an error.
  bool tuple(std::vector<std::uint64_t>& out) {
    if (!eat('(')) return false;
    while (true) {
      skip();
      if (eat(')')) return true;
      std::uint64_t v = 0;
      auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + text_.size(), v);
      if (error != std::errc()) return false;
      at_ = static_cast<std::size_t>(end - text_.data());
      if (at_ < text_.size() && text_[at_] == 'L') ++at_;  // Python 2's longs
      out.push_back(v);
      skip();
      if (eat(',')) continue;
      skip();
      if (eat(')')) return true;
      return false;
    }
  }
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// Returns the element size multiplied by every dimension, or nothing if the product passes 64
// bits. A shape of (2, 3) with 4-byte elements gives 24, and an empty shape gives one element's
// size.
std::optional<std::uint64_t> bytes_of(ElementType type, std::span<const std::uint64_t> shape) {
  std::uint64_t bytes = element_size(type);
  for (std::uint64_t d : shape) {
    if (__builtin_mul_overflow(bytes, d, &bytes)) return std::nullopt;
  }
  return bytes;
}

// Reads only the fixed prefix: the magic, a major version, a minor byte left unread, and a
// little-endian header length of two bytes (version 1) or four (versions 2 and 3). The result is
// where the data starts: version 1 with a header length of 118 gives 10 + 118 = 128.
Result<std::uint64_t> npy_data_start(std::span<const std::uint8_t> start) {
  if (start.size() < 10 || std::string_view(reinterpret_cast<const char*>(start.data()), 6) != kNpyMagic) {
    return invalid("not a .npy file (no \\x93NUMPY at its start)");
  }
  const std::uint8_t major = start[6];
  std::uint64_t header_length, prefix;
  if (major == 1) {
    header_length = start[8] | (std::uint64_t{start[9]} << 8);
    prefix = 10;
  } else if (major == 2 || major == 3) {
    if (start.size() < 12) return invalid("a .npy header past the end of the file");
    header_length = start[8] | (std::uint64_t{start[9]} << 8) | (std::uint64_t{start[10]} << 16) |
                    (std::uint64_t{start[11]} << 24);
    prefix = 12;
  } else {
    return invalid("a .npy file of format version {}, not 1, 2 or 3", major);
  }
  if (header_length > kMaxNpyHeader) {
    return invalid("a .npy header of {} bytes, more than any array needs ({} at most)", header_length, kMaxNpyHeader);
  }
  return prefix + header_length;
}

// `head` must hold the whole header but need not hold the data. The dict is parsed from the bytes
// between the prefix and the data start, which include its padding and newline.
Result<NpyLayout> npy_layout(std::span<const std::uint8_t> head) {
  auto data_start = npy_data_start(head);
  if (!data_start) return std::unexpected(data_start.error());
  if (*data_start > head.size()) {
    return invalid("a .npy header of {} bytes past the end of the file ({} bytes)", *data_start, head.size());
  }
  // npy_data_start accepted only versions 1, 2 and 3, so every version other than 1 has the
  // 12-byte prefix.
  const std::uint64_t prefix = head[6] == 1 ? 10 : 12;
  const std::string_view header(reinterpret_cast<const char*>(head.data() + prefix), *data_start - prefix);
  std::string descr;
  bool fortran = false;
  NpyLayout layout{.data_start = *data_start};
  if (auto parsed = DictReader(header).parse(descr, fortran, layout.shape); !parsed) {
    return std::unexpected(parsed.error());
  }
  if (fortran) return invalid("a .npy array in Fortran order; save it in C order (np.ascontiguousarray)");
  const auto type = numpy_type(descr);
  if (!type) return invalid("a .npy array of dtype '{}', which no binding has", printable(descr));
  layout.type = *type;
  const auto bytes = bytes_of(*type, layout.shape);
  if (!bytes) return invalid("a .npy array of shape {} ({}), more bytes than a file holds", shape_text(layout.shape),
                             printable(descr));
  layout.data_bytes = *bytes;
  return layout;
}

// The data must fill the rest of the file exactly. A (2, 3) array of 4-byte elements after a
// 128-byte header needs a file of 152 bytes, and one byte more or less is refused.
Result<std::vector<Tensor>> read_npy(std::span<const std::uint8_t> bytes, const TensorCheck& check) {
  auto data_start = npy_data_start(bytes);
  if (!data_start) return std::unexpected(data_start.error());
  // At most the file's bytes are passed, so a header that runs past the end reaches npy_layout,
  // which reports it.
  auto layout = npy_layout(bytes.first(std::min<std::uint64_t>(*data_start, bytes.size())));
  if (!layout) return std::unexpected(layout.error());
  // npy_layout refused any data start past the file's end, so this subtraction does not wrap.
  const std::uint64_t room = bytes.size() - layout->data_start;
  if (layout->data_bytes != room) {
    return invalid("a .npy array of shape {} ({}) in {} bytes of data, not its {}", shape_text(layout->shape),
                   to_string(layout->type), room, layout->data_bytes);
  }
  // The check sees the header with an empty name, before any data is copied.
  if (check) {
    if (auto ok = check(TensorHeader{"", layout->type, layout->shape}); !ok) return std::unexpected(ok.error());
  }
  std::vector<Tensor> out(1);
  out[0].type = layout->type;
  out[0].shape = std::move(layout->shape);
  out[0].data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(layout->data_start), bytes.end());
  return out;
}

// numpy's own: version 1.0 (2.0 past 65535 header bytes), the header padded
// with spaces so the data starts at a multiple of 64, ended by a newline.
std::vector<std::uint8_t> npy_header(ElementType type, std::span<const std::uint64_t> dims) {
  // The shape is written as Python writes a tuple: '2, 3' for two dimensions, '3,' for one, and
  // nothing for none.
  std::string shape;
  for (std::uint64_t d : dims) shape += std::to_string(d) + ", ";
  if (dims.size() > 1) shape.resize(shape.size() - 2);
  if (dims.size() == 1) shape.pop_back();
  std::string dict = fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': ({}), }}",
                                 element_type_info(type).numpy, shape);
  // Version 2.0, with its four-byte length, is used once the prefix, dict and newline together
  // pass 65535 bytes.
  const bool wide = dict.size() + 1 + 10 > 65535;
  const std::size_t prefix = wide ? 12 : 10;
  // Spaces pad the header so the data starts at a multiple of 64. A 70-byte dict gives 10 + 70 + 1
  // = 81, rounded up to 128, so 47 spaces are added and the header length is 118.
  const std::size_t total = (prefix + dict.size() + 1 + 63) / 64 * 64;
  dict.append(total - prefix - dict.size() - 1, ' ');
  dict += '\n';
  std::vector<std::uint8_t> out(kNpyMagic.begin(), kNpyMagic.end());
  // The major version, then a minor version of 0.
  out.push_back(wide ? 2 : 1);
  out.push_back(0);
  const std::size_t n = dict.size();
  // The header length, little-endian, in two bytes or, for version 2.0, four.
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  if (wide) {
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 24));
  }
  out.insert(out.end(), dict.begin(), dict.end());
  return out;
}

}  // namespace vorn_package::detail
