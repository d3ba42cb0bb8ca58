// numpy's .npz: a zip of .npy members NAME.npy, stored or deflated, through
// libzip. A member is believed only as far as it proves itself: its .npy
// header is read first and must announce exactly the member's size; the
// reader's check sees the tensor's name, type and shape before its data;
// the data are inflated to that size and no further, then held to the
// member's CRC-32.

#include <zip.h>

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "operations/tensor_files.hpp"

namespace vorn_package::detail {
namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_message(zip_error_t* error) { return zip_error_strerror(error); }

// Deflate packs at most about 1032 bytes into one: a member claiming more is
// lying, and is refused before anything is read.
constexpr std::uint64_t kDeflateRatio = 1032;
// Data are inflated into memory grown as they come, this much at a time, so
// that a member whose data end early costs what it held.
constexpr std::uint64_t kInflateStep = std::uint64_t{16} << 20;

// One member's reading: every byte of it through here.
class Member {
 public:
  Member(zip_file_t* file, std::string shown) : file_(file), shown_(std::move(shown)) {}

  // Exactly `n` more bytes, appended to `out`.
  Result<void> read(std::vector<std::uint8_t>& out, std::uint64_t n) {
    while (n > 0) {
      const std::uint64_t step = std::min(n, kInflateStep);
      const std::size_t at = out.size();
      out.resize(at + step);
      std::uint64_t got = 0;
      while (got < step) {
        const zip_int64_t k = zip_fread(file_.get(), out.data() + at + got, step - got);
        if (k < 0) return unreadable();
        if (k == 0) return invalid("{}: the member ends before the size its entry says", shown_);
        got += static_cast<std::uint64_t>(k);
      }
      n -= step;
    }
    return {};
  }

  // At the member's end: libzip checks its CRC-32 once the last byte has
  // been read, which this read of nothing further makes it do.
  Result<void> end() {
    std::uint8_t more;
    const zip_int64_t k = zip_fread(file_.get(), &more, 1);
    if (k < 0) return unreadable();
    if (k != 0) return invalid("{}: the member holds more than the size its entry says", shown_);
    return {};
  }

 private:
  Result<void> unreadable() {
    zip_error_t* error = zip_file_get_error(file_.get());
    if (zip_error_code_zip(error) == ZIP_ER_CRC) {
      return invalid("{}: its bytes fail their CRC-32: a damaged file", shown_);
    }
    return invalid("{}: the member cannot be read: {}", shown_, zip_file_strerror(file_.get()));
  }

  std::unique_ptr<zip_file_t, ZipFileCloser> file_;
  std::string shown_;
};

}  // namespace

Result<std::vector<Tensor>> read_npz(std::span<const std::uint8_t> bytes, const TensorCheck& check) {
  // An empty file would open as an empty archive; numpy's files never are.
  if (bytes.size() < 22) return invalid("not an .npz file: {} bytes, less than a zip's end record", bytes.size());
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return invalid("not a zip file: {}", zip_message(&error));
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);
    std::string message = zip_message(&error);
    zip_error_fini(&error);
    return invalid("not an .npz file: {}", message);
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<Tensor> out;
  std::set<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE) || !(stat.valid & ZIP_STAT_COMP_SIZE)) {
      return invalid("an .npz member {} that cannot be read: {}", i, zip_strerror(archive.get()));
    }
    // A name as numpy reads it: marked UTF-8, or else in cp437, whose first
    // half is ASCII with its control characters as they are (libzip's
    // guess would show those as cp437's pictures).
    const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    const char* strict = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
    if (raw == nullptr || strict == nullptr) {
      return invalid("an .npz member {} that cannot be read: {}", i, zip_strerror(archive.get()));
    }
    const std::string_view raw_name(raw);
    const bool ascii = std::all_of(raw_name.begin(), raw_name.end(), [](char c) { return (c & 0x80) == 0; });
    const std::string member = ascii ? raw : strict;
    const std::string shown = fmt::format("'{}'", printable(member));
    if (!member.ends_with(".npy") || member.size() == 4) return invalid("an .npz member {} that is no .npy", shown);
    std::string name = member.substr(0, member.size() - 4);
    if (!names.insert(name).second) return invalid("an .npz file naming {} twice", shown);
    if (stat.comp_size > bytes.size() || stat.size > stat.comp_size * kDeflateRatio + 1024) {
      return invalid("an .npz member {} claiming {} bytes from {} compressed in a file of {}", shown, stat.size,
                     stat.comp_size, bytes.size());
    }
    zip_file_t* opened = zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (!opened) return invalid("{}: the member cannot be read: {}", shown, zip_strerror(archive.get()));
    Member file(opened, shown);
    auto in_member = [&](const PackageError& e) {
      return std::unexpected(PackageError::invalid(fmt::format("{}: {}", shown, e.message())));
    };
    // The .npy header first: its length, then the header itself.
    std::vector<std::uint8_t> head;
    if (auto ok = file.read(head, std::min<std::uint64_t>(12, stat.size)); !ok) return std::unexpected(ok.error());
    auto data_start = npy_data_start(head);
    if (!data_start) return in_member(data_start.error());
    if (*data_start > stat.size) {
      return invalid("{}: a .npy header of {} bytes in a member of {}", shown, *data_start, stat.size);
    }
    if (auto ok = file.read(head, *data_start - head.size()); !ok) return std::unexpected(ok.error());
    auto layout = npy_layout(head);
    if (!layout) return in_member(layout.error());
    // The member must be its header and its data, nothing less or more:
    // known before a byte of the data is inflated.
    if (layout->data_bytes != stat.size - *data_start) {
      return invalid("{}: its .npy header announces {} {} ({} bytes of data), the member holds {}", shown,
                     to_string(layout->type), shape_text(layout->shape), layout->data_bytes, stat.size - *data_start);
    }
    if (check) {
      if (auto ok = check(TensorHeader{name, layout->type, layout->shape}); !ok) return std::unexpected(ok.error());
    }
    Tensor tensor{.name = std::move(name), .type = layout->type, .shape = std::move(layout->shape)};
    if (auto ok = file.read(tensor.data, layout->data_bytes); !ok) return std::unexpected(ok.error());
    if (auto ok = file.end(); !ok) return std::unexpected(ok.error());
    out.push_back(std::move(tensor));
  }
  return out;
}

Result<void> npz_member_name(std::string_view name) {
  // A zip's names are bytes, and libzip marks one as UTF-8 only when every
  // byte of it could be: a control character beside a letter past ASCII
  // leaves the name unmarked, and numpy would read it as another (cp437).
  bool wide = false, control = false;
  for (unsigned char c : name) {
    if (c == 0) return invalid("{}: a name holding a NUL byte cannot name an .npz member", printable(name));
    wide |= c >= 0x80;
    control |= c < 0x20 && c != '\t' && c != '\n' && c != '\r';
  }
  if (wide && control) {
    return invalid("{}: a name with control characters beside letters past ASCII cannot name an .npz member exactly; "
                   "write a .safetensors file",
                   printable(name));
  }
  return {};
}

// 1980-01-02, a day into the zip format's clock (local time, so a day of
// margin for any time zone).
constexpr time_t kMemberTime = 315619200;

Result<std::vector<std::uint8_t>> write_npz(std::span<const Tensor> tensors) {
  std::set<std::string_view> names;
  for (const Tensor& t : tensors) {
    if (auto ok = npz_member_name(t.name); !ok) return std::unexpected(ok.error());
    if (!names.insert(t.name).second) return invalid("{}: named twice", printable(t.name));
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!target) return invalid("zip: {}", zip_message(&error));
  zip_source_keep(target);  // its bytes are read back after the archive is closed
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> kept(target, &zip_source_free);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (!archive) return invalid("zip: {}", zip_message(&error));
  std::unique_ptr<zip_t, ZipCloser> open(archive);
  // Each member's bytes live until the archive is written.
  std::vector<std::vector<std::uint8_t>> members;
  members.reserve(tensors.size());
  for (const Tensor& t : tensors) {
    std::vector<std::uint8_t> member = npy_header(t.type, t.shape);
    member.insert(member.end(), t.data.begin(), t.data.end());
    members.push_back(std::move(member));
    zip_source_t* data = zip_source_buffer(archive, members.back().data(), members.back().size(), 0);
    if (!data) return invalid("zip: {}", zip_strerror(archive));
    // Guessed, the encoding is marked UTF-8 exactly where the name needs it.
    const zip_int64_t index = zip_file_add(archive, (t.name + ".npy").c_str(), data, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(data);
      return invalid("{}: zip: {}", printable(t.name), zip_strerror(archive));
    }
    // Stored, as numpy's savez writes its members, and dated alike so that
    // the same tensors make the same file.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), kMemberTime, 0);
  }
  if (zip_close(open.get()) != 0) return invalid("zip: {}", zip_strerror(open.get()));
  (void)open.release();
  zip_stat_t stat;
  if (zip_source_open(target) != 0 || zip_source_stat(target, &stat) != 0) return invalid("zip: cannot read back");
  std::vector<std::uint8_t> out(stat.size);
  const zip_int64_t n = zip_source_read(target, out.data(), out.size());
  zip_source_close(target);
  if (n < 0 || static_cast<zip_uint64_t>(n) != out.size()) return invalid("zip: cannot read back");
  return out;
}

}  // namespace vorn_package::detail
