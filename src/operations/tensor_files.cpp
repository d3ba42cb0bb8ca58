// The files of tensors: numpy's .npy (a header dict, then the data), .npz
// (a zip of .npy members NAME.npy, stored or deflated, through libzip) and
// .safetensors (an 8-byte header length, a JSON header, the data). Reading
// trusts no length or offset: each is held to the bytes the file has before
// anything is allocated for it.

#include <vorn_package/tensors.hpp>

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "base/guard.hpp"
#include "operations/tensor_files.hpp"

namespace vorn_package {
namespace {

using detail::Result;

// numpy's names of our types, as numpy writes them; bf16 travels as its bits.
std::string_view numpy_descr(ElementType type) {
  switch (type) {
    case ElementType::U8: return "|u1";
    case ElementType::I8: return "|i1";
    case ElementType::U16: return "<u2";
    case ElementType::I16: return "<i2";
    case ElementType::U32: return "<u4";
    case ElementType::I32: return "<i4";
    case ElementType::U64: return "<u8";
    case ElementType::I64: return "<i8";
    case ElementType::F16: return "<f2";
    case ElementType::BF16: return "<u2";
    case ElementType::F32: return "<f4";
    case ElementType::F64: return "<f8";
    case ElementType::Bool: return "|b1";
  }
  return "";
}

std::optional<ElementType> numpy_type(std::string_view descr) {
  if (descr.size() == 3 && (descr[0] == '<' || descr[0] == '|' || descr[0] == '=')) {
    const std::string_view code = descr.substr(1);
    if (code == "u1") return ElementType::U8;
    if (code == "i1") return ElementType::I8;
    if (code == "b1") return ElementType::Bool;
    if (descr[0] == '|') return std::nullopt;  // wider types have a byte order
    if (code == "u2") return ElementType::U16;
    if (code == "i2") return ElementType::I16;
    if (code == "u4") return ElementType::U32;
    if (code == "i4") return ElementType::I32;
    if (code == "u8") return ElementType::U64;
    if (code == "i8") return ElementType::I64;
    if (code == "f2") return ElementType::F16;
    if (code == "f4") return ElementType::F32;
    if (code == "f8") return ElementType::F64;
  }
  return std::nullopt;
}

constexpr std::string_view kSafetensorsTypes[] = {"U8",  "I8",  "U16",  "I16", "U32", "I32", "U64",
                                                  "I64", "F16", "BF16", "F32", "F64", "BOOL"};

std::string_view safetensors_dtype(ElementType type) { return kSafetensorsTypes[static_cast<std::size_t>(type)]; }

std::optional<ElementType> safetensors_type(std::string_view dtype) {
  for (std::size_t i = 0; i < std::size(kSafetensorsTypes); ++i) {
    if (kSafetensorsTypes[i] == dtype) return kElementTypes[i];
  }
  return std::nullopt;
}

// The bytes a shape of a type takes, if it fits in 64 bits.
}  // namespace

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

namespace {

std::optional<std::uint64_t> bytes_of(ElementType type, std::span<const std::uint64_t> shape) {
  std::uint64_t bytes = element_size(type);
  for (std::uint64_t d : shape) {
    if (__builtin_mul_overflow(bytes, d, &bytes)) return std::nullopt;
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// .npy

// The header's dict, as numpy writes it: {'descr': '<f4', 'fortran_order':
// False, 'shape': (2, 3), } — Python literals of these three kinds only.
class DictReader {
 public:
  explicit DictReader(std::string_view text) : text_(text) {}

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
        return bad(fmt::format("an unknown key '{}'", detail::printable(key)));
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
  bool string(std::string& out) {
    if (at_ >= text_.size() || (text_[at_] != '\'' && text_[at_] != '"')) return false;
    const char quote = text_[at_++];
    const std::size_t end = text_.find(quote, at_);
    if (end == std::string_view::npos) return false;
    out = std::string(text_.substr(at_, end - at_));
    at_ = end + 1;
    return true;
  }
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

constexpr std::string_view kNpyMagic = "\x93NUMPY";

Result<Tensor> read_npy(std::span<const std::uint8_t> bytes, std::string name) {
  auto bad = [&](std::string why) { return std::unexpected(PackageError::invalid(why)); };
  if (bytes.size() < 10 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 6) != kNpyMagic) {
    return bad("not a .npy file (no \\x93NUMPY at its start)");
  }
  const std::uint8_t major = bytes[6];
  std::uint64_t header_length, start;
  if (major == 1) {
    header_length = bytes[8] | (std::uint64_t{bytes[9]} << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) return bad("a .npy header past the end of the file");
    header_length = bytes[8] | (std::uint64_t{bytes[9]} << 8) | (std::uint64_t{bytes[10]} << 16) |
                    (std::uint64_t{bytes[11]} << 24);
    start = 12;
  } else {
    return bad(fmt::format("a .npy file of format version {}, not 1, 2 or 3", major));
  }
  if (header_length > bytes.size() - start) {
    return bad(fmt::format("a .npy header of {} bytes past the end of the file ({} bytes)", header_length,
                           bytes.size()));
  }
  const std::string_view header(reinterpret_cast<const char*>(bytes.data() + start), header_length);
  std::string descr;
  bool fortran = false;
  Tensor tensor{.name = std::move(name)};
  if (auto parsed = DictReader(header).parse(descr, fortran, tensor.shape); !parsed) {
    return std::unexpected(parsed.error());
  }
  if (fortran) return bad("a .npy array in Fortran order; save it in C order (np.ascontiguousarray)");
  const auto type = numpy_type(descr);
  if (!type) return bad(fmt::format("a .npy array of dtype '{}', which no binding has", detail::printable(descr)));
  tensor.type = *type;
  const auto size = bytes_of(*type, tensor.shape);
  const std::uint64_t data_start = start + header_length;
  if (!size || *size > bytes.size() - data_start) {
    return bad(fmt::format("a .npy array of shape {} ({}) past the end of the file", shape_text(tensor.shape),
                           detail::printable(descr)));
  }
  tensor.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(data_start),
                     bytes.begin() + static_cast<std::ptrdiff_t>(data_start + *size));
  return tensor;
}

// numpy's own: version 1.0 (2.0 past 65535 header bytes), the header padded
// with spaces so the data starts at a multiple of 64, ended by a newline.
}  // namespace

std::vector<std::uint8_t> detail::npy_header(ElementType type, std::span<const std::uint64_t> dims) {
  std::string shape;
  for (std::uint64_t d : dims) shape += std::to_string(d) + ", ";
  if (dims.size() > 1) shape.resize(shape.size() - 2);
  if (dims.size() == 1) shape.pop_back();
  std::string dict =
      fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': ({}), }}", numpy_descr(type), shape);
  const bool wide = dict.size() + 1 + 10 > 65535;
  const std::size_t prefix = wide ? 12 : 10;
  const std::size_t total = (prefix + dict.size() + 1 + 63) / 64 * 64;
  dict.append(total - prefix - dict.size() - 1, ' ');
  dict += '\n';
  std::vector<std::uint8_t> out(kNpyMagic.begin(), kNpyMagic.end());
  out.push_back(wide ? 2 : 1);
  out.push_back(0);
  const std::size_t n = dict.size();
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  if (wide) {
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 24));
  }
  out.insert(out.end(), dict.begin(), dict.end());
  return out;
}

namespace {

std::vector<std::uint8_t> npy_header(const Tensor& t) { return detail::npy_header(t.type, t.shape); }

Result<void> check_tensor(const Tensor& t) {
  const auto size = bytes_of(t.type, t.shape);
  if (!size || *size != t.data.size()) {
    return detail::invalid("{}: shape {} of {} is not its {} bytes", detail::printable(t.name), shape_text(t.shape),
                           to_string(t.type),
                           t.data.size());
  }
  return {};
}

// ---------------------------------------------------------------------------
// .npz

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_message(zip_error_t* error) { return zip_error_strerror(error); }

// Deflate packs at most about 1032 bytes into one: a member claiming more is
// lying, and is refused before its size is allocated.
constexpr std::uint64_t kDeflateRatio = 1032;

Result<std::vector<Tensor>> read_npz(std::span<const std::uint8_t> bytes) {
  // An empty file would open as an empty archive; numpy's files never are.
  if (bytes.size() < 22) return detail::invalid("not an .npz file: {} bytes, less than a zip's end record", bytes.size());
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return detail::invalid("not a zip file: {}", zip_message(&error));
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);
    std::string message = zip_message(&error);
    zip_error_fini(&error);
    return detail::invalid("not an .npz file: {}", message);
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<Tensor> out;
  std::set<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE) || !(stat.valid & ZIP_STAT_COMP_SIZE)) {
      return detail::invalid("an .npz member {} that cannot be read: {}", i, zip_strerror(archive.get()));
    }
    const std::string member = stat.name;
    const std::string shown = detail::printable(member);
    if (!member.ends_with(".npy") || member.size() == 4) {
      return detail::invalid("an .npz member '{}' that is no .npy", shown);
    }
    std::string name = member.substr(0, member.size() - 4);
    if (!names.insert(name).second) return detail::invalid("an .npz file naming '{}' twice", shown);
    if (stat.comp_size > bytes.size() || stat.size > stat.comp_size * kDeflateRatio + 1024) {
      return detail::invalid("an .npz member '{}' claiming {} bytes from {} compressed in a file of {}", shown,
                             stat.size, stat.comp_size, bytes.size());
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) return detail::invalid("an .npz member '{}' that cannot be read: {}", shown, zip_strerror(archive.get()));
    std::vector<std::uint8_t> data(stat.size);
    zip_uint64_t got = 0;
    while (got < data.size()) {
      const zip_int64_t n = zip_fread(file.get(), data.data() + got, data.size() - got);
      if (n < 0) {
        return detail::invalid("an .npz member '{}' that cannot be read: {}", shown, zip_file_strerror(file.get()));
      }
      if (n == 0) break;
      got += static_cast<zip_uint64_t>(n);
    }
    if (got != data.size()) return detail::invalid("an .npz member '{}' shorter than it says", shown);
    auto tensor = read_npy(data, name);
    if (!tensor) {
      return std::unexpected(PackageError::invalid(fmt::format("{}: {}", shown, tensor.error().message())));
    }
    out.push_back(std::move(*tensor));
  }
  return out;
}

// 1980-01-02, a day into the zip format's clock (local time, so a day of
// margin for any time zone).
constexpr time_t kMemberTime = 315619200;

Result<std::vector<std::uint8_t>> write_npz(std::span<const Tensor> tensors) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!target) return detail::invalid("zip: {}", zip_message(&error));
  zip_source_keep(target);  // its bytes are read back after the archive is closed
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> kept(target, &zip_source_free);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (!archive) return detail::invalid("zip: {}", zip_message(&error));
  std::unique_ptr<zip_t, ZipCloser> open(archive);
  // Each member's bytes live until the archive is written.
  std::vector<std::vector<std::uint8_t>> members;
  members.reserve(tensors.size());
  std::set<std::string_view> names;
  for (const Tensor& t : tensors) {
    if (!names.insert(t.name).second) return detail::invalid("{}: named twice", detail::printable(t.name));
    std::vector<std::uint8_t> member = npy_header(t);
    member.insert(member.end(), t.data.begin(), t.data.end());
    members.push_back(std::move(member));
    zip_source_t* data = zip_source_buffer(archive, members.back().data(), members.back().size(), 0);
    if (!data) return detail::invalid("zip: {}", zip_strerror(archive));
    const zip_int64_t index = zip_file_add(archive, (t.name + ".npy").c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      return detail::invalid("zip: {}", zip_strerror(archive));
    }
    // Stored, as numpy's savez writes its members, and dated alike so that
    // the same tensors make the same file.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), kMemberTime, 0);
  }
  if (zip_close(open.get()) != 0) return detail::invalid("zip: {}", zip_strerror(open.get()));
  (void)open.release();
  zip_stat_t stat;
  if (zip_source_open(target) != 0 || zip_source_stat(target, &stat) != 0) return detail::invalid("zip: cannot read back");
  std::vector<std::uint8_t> out(stat.size);
  const zip_int64_t n = zip_source_read(target, out.data(), out.size());
  zip_source_close(target);
  if (n < 0 || static_cast<zip_uint64_t>(n) != out.size()) return detail::invalid("zip: cannot read back");
  return out;
}

// ---------------------------------------------------------------------------
// .safetensors

Result<std::vector<Tensor>> read_safetensors(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return detail::invalid("not a .safetensors file: {} bytes, no header length", bytes.size());
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | bytes[static_cast<std::size_t>(i)];
  if (n > bytes.size() - 8) {
    return detail::invalid("a .safetensors header of {} bytes past the end of the file ({} bytes)", n, bytes.size());
  }
  // In the file's order.
  const auto header =
      nlohmann::ordered_json::parse(bytes.begin() + 8, bytes.begin() + 8 + static_cast<std::ptrdiff_t>(n), nullptr, false);
  if (header.is_discarded() || !header.is_object()) return detail::invalid("a .safetensors header that is no JSON object");
  const std::uint64_t data_start = 8 + n, data_size = bytes.size() - data_start;
  std::vector<Tensor> out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    auto bad = [&](std::string_view why) {
      return std::unexpected(
          PackageError::invalid(fmt::format("a .safetensors tensor '{}' with {}", detail::printable(name), why)));
    };
    if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") || !entry.contains("data_offsets")) {
      return bad("no dtype, shape or data_offsets");
    }
    const auto& dtype = entry["dtype"];
    const auto& shape = entry["shape"];
    const auto& offsets = entry["data_offsets"];
    if (!dtype.is_string()) return bad("a dtype that is no string");
    const auto type = safetensors_type(dtype.get<std::string>());
    if (!type) return bad(fmt::format("dtype '{}', which no binding has", detail::printable(dtype.get<std::string>())));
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
    if (begin > end || end > data_size) {
      return bad(fmt::format("data_offsets [{}, {}] out of its {} bytes of data", begin, end, data_size));
    }
    const auto size = bytes_of(*type, t.shape);
    if (!size || *size != end - begin) {
      return bad(fmt::format("shape {} of {} in {} bytes", shape_text(t.shape), safetensors_dtype(*type), end - begin));
    }
    ranges.emplace_back(begin, end);
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(data_start + begin);
    t.data.assign(from, from + static_cast<std::ptrdiff_t>(end - begin));
    out.push_back(std::move(t));
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) {
      return detail::invalid("a .safetensors file whose tensors' data overlap (bytes {} to {})", ranges[i].first,
                             ranges[i - 1].second);
    }
  }
  return out;
}

Result<void> write_safetensors(std::span<const Tensor> tensors, const TensorFileSink& sink) {
  std::vector<detail::TensorHead> heads;
  for (const Tensor& t : tensors) heads.push_back({t.name, t.type, t.shape, t.data.size()});
  auto head = detail::safetensors_header(heads);
  if (!head) return std::unexpected(head.error());
  if (auto ok = sink(*head); !ok) return ok;
  for (const Tensor& t : tensors) {
    if (auto ok = sink(t.data); !ok) return ok;
  }
  return {};
}

}  // namespace

detail::Result<std::vector<std::uint8_t>> detail::safetensors_header(std::span<const TensorHead> tensors) {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  std::uint64_t offset = 0;
  for (const TensorHead& t : tensors) {
    const std::string name(t.name);
    if (header.contains(name) || name == "__metadata__") {
      return detail::invalid("{}: named twice", detail::printable(name));
    }
    header[name] = {{"dtype", safetensors_dtype(t.type)},
                    {"shape", std::vector<std::uint64_t>(t.shape.begin(), t.shape.end())},
                    {"data_offsets", {offset, offset + t.bytes}}};
    offset += t.bytes;
  }
  std::string text = header.dump();
  // The data start 8-aligned, as the format's own writer pads: with spaces.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::vector<std::uint8_t> head(8);
  for (int i = 0; i < 8; ++i) head[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(text.size() >> (8 * i));
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

std::optional<TensorFileKind> tensor_file_kind(std::string_view path) noexcept {
  if (path.ends_with(".npz")) return TensorFileKind::Npz;
  if (path.ends_with(".npy")) return TensorFileKind::Npy;
  if (path.ends_with(".safetensors")) return TensorFileKind::Safetensors;
  return std::nullopt;
}

std::expected<std::vector<Tensor>, PackageError> read_tensor_file(std::span<const std::uint8_t> bytes,
                                                                 TensorFileKind kind) {
  return detail::guarded<Result<std::vector<Tensor>>>([&]() -> Result<std::vector<Tensor>> {
    switch (kind) {
      case TensorFileKind::Npy: {
        auto t = read_npy(bytes, "");
        if (!t) return std::unexpected(t.error());
        std::vector<Tensor> out;
        out.push_back(std::move(*t));
        return out;
      }
      case TensorFileKind::Npz: return read_npz(bytes);
      case TensorFileKind::Safetensors: return read_safetensors(bytes);
    }
    return detail::invalid("unknown kind of tensor file");
  });
}

std::expected<void, PackageError> write_tensor_file(std::span<const Tensor> tensors, TensorFileKind kind,
                                                    const TensorFileSink& sink) {
  return detail::guarded<Result<void>>([&]() -> Result<void> {
    for (const Tensor& t : tensors) {
      if (auto ok = check_tensor(t); !ok) return ok;
    }
    switch (kind) {
      case TensorFileKind::Npy: {
        if (tensors.size() != 1) return detail::invalid("a .npy file holds one tensor, not {}", tensors.size());
        if (auto ok = sink(npy_header(tensors[0])); !ok) return ok;
        return sink(tensors[0].data);
      }
      case TensorFileKind::Npz: {
        auto bytes = write_npz(tensors);
        if (!bytes) return std::unexpected(bytes.error());
        return sink(*bytes);
      }
      case TensorFileKind::Safetensors: return write_safetensors(tensors, sink);
    }
    return detail::invalid("unknown kind of tensor file");
  });
}

std::expected<std::vector<std::uint8_t>, PackageError> write_tensor_file(std::span<const Tensor> tensors,
                                                                        TensorFileKind kind) {
  std::vector<std::uint8_t> out;
  auto written = write_tensor_file(tensors, kind, [&](std::span<const std::uint8_t> piece) -> Result<void> {
    out.insert(out.end(), piece.begin(), piece.end());
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return out;
}

}  // namespace vorn_package
