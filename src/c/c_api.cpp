// The interface for C (vorn_package.h) over the library's views and
// operations: there is no second reader. Every entry catches whatever the
// C++ side might throw (an allocation that fails, say) and answers with a
// status, so that nothing but a status and an error object crosses.

#include <vorn_package/vorn_package.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <vorn_package/file_kind.hpp>
#include <vorn_package/format.hpp>
#include <vorn_package/mapped_file.hpp>
#include <vorn_package/report_in_place.hpp>
#include <vorn_package/version.hpp>
#include <vorn_package/views.hpp>

static_assert(VP_TILE_MEMORY_BASE == vorn_package::kTileMemoryBase);
static_assert(VP_TILE_MEMORY_SIZE == vorn_package::kTileMemorySize);
static_assert(VP_EXCHANGE == static_cast<int>(vorn_package::ProfileStepKind::Exchange));
static_assert(VP_COMPUTE == static_cast<int>(vorn_package::ProfileStepKind::Compute));
static_assert(VP_SYNCHRONIZATION == static_cast<int>(vorn_package::ProfileStepKind::Synchronization));
static_assert(VP_IDLE == static_cast<int>(vorn_package::ProfileStepKind::Idle));

using namespace vorn_package;

struct vp_error {
  vp_status kind;
  std::string message;
};

struct vp_package {
  std::optional<MappedFile> file;  // none for caller's memory
  PackageView view;
  // Validated once, on first need, for every thread that shares the handle.
  mutable std::once_flag validated;
  mutable std::optional<PackageError> invalid;
};

struct vp_report {
  std::optional<MappedFile> file;
  ProfileReportView view;
  // Each tile's samples, found once: a call then costs what the C++ loop
  // pays per sample, not a walk from the root.
  std::vector<CycleSampleViews> samples;
};

namespace {

// What an error object cannot be made for: the caller still learns the
// status and a message, from an object vp_error_free leaves alone.
vp_error g_no_memory{VP_IO, "out of memory"};

vp_status status_of(PackageError::Kind kind) {
  switch (kind) {
    case PackageError::Kind::Capnp: return VP_CAPNP;
    case PackageError::Kind::Io: return VP_IO;
    case PackageError::Kind::Utf8: return VP_UTF8;
    case PackageError::Kind::SchemaEnum: return VP_SCHEMA_ENUM;
    case PackageError::Kind::Invalid: return VP_INVALID;
  }
  return VP_INVALID;
}

vp_status failed(vp_error** error, vp_status status, std::string message) noexcept {
  if (error) {
    try {
      *error = new vp_error{status, std::move(message)};
    } catch (...) {
      *error = &g_no_memory;
    }
  }
  return status;
}

vp_status failed(vp_error** error, const PackageError& e, const char* path = nullptr) noexcept {
  try {
    return failed(error, status_of(e.kind()), path ? std::string(path) + ": " + e.message() : e.message());
  } catch (...) {
    return failed(error, status_of(e.kind()), std::string());
  }
}

vp_status usage(vp_error** error, const char* message) noexcept { return failed(error, VP_USAGE, message); }

// Runs an entry, turning anything thrown into a status.
template <class F>
vp_status guarded(vp_error** error, F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return failed(error, VP_IO, "out of memory");
  } catch (const std::exception& e) {
    return failed(error, VP_IO, e.what());
  } catch (...) {
    return failed(error, VP_IO, "an unknown failure");
  }
}

void indexed(vp_package&) {}
void indexed(vp_report& r) {
  const TileProfileViews tiles = r.view.tiles();
  r.samples.reserve(tiles.size());
  for (TileProfileView tile : tiles) r.samples.push_back(tile.samples());
}

// A file's bytes as the C++ readers open it: mapped; a file of the other
// kind named as such.
template <class Handle, class View>
vp_status open_file(const char* path, Handle** out, vp_error** error, FileKind kind) {
  if (out) *out = nullptr;
  if (!path || !out) return usage(error, "a null path or out handle");
  return guarded(error, [&] {
    auto file = MappedFile::open(path);
    if (!file) return failed(error, file.error(), path);
    auto view = View::open(file->bytes());
    if (!view) {
      PackageError e = view.error();
      if (auto hint = wrong_kind_hint(file->bytes(), kind)) {
        return failed(error, status_of(e.kind()), std::string(path) + ": " + e.message() + " (" + std::string(*hint) + ")");
      }
      return failed(error, e, path);
    }
    *out = new Handle{std::move(*file), std::move(*view)};
    indexed(**out);
    return VP_OK;
  });
}

template <class Handle, class View>
vp_status open_memory(const void* bytes, std::size_t size, Handle** out, vp_error** error, FileKind kind) {
  if (out) *out = nullptr;
  if ((!bytes && size) || !out) return usage(error, "null bytes or a null out handle");
  return guarded(error, [&] {
    const std::span<const std::uint8_t> span(static_cast<const std::uint8_t*>(bytes), size);
    auto view = View::open(span);
    if (!view) {
      if (auto hint = wrong_kind_hint(span, kind)) {
        return failed(error, status_of(view.error().kind()), view.error().message() + " (" + std::string(*hint) + ")");
      }
      return failed(error, view.error());
    }
    *out = new Handle{std::nullopt, std::move(*view)};
    indexed(**out);
    return VP_OK;
  });
}

// The handle's file, unchanged since it was opened (a file rewritten or cut
// short under it is an error, never an answer made of what it holds now).
template <class Handle>
vp_status unchanged(const Handle* h, vp_error** error) {
  if (!h->file) return VP_OK;
  if (auto same = h->file->check_unchanged(); !same) return failed(error, same.error());
  return VP_OK;
}

const PackageError* validation_of(const vp_package* p) {
  std::call_once(p->validated, [p] {
    if (auto ok = p->view.validate(); !ok) p->invalid = ok.error();
  });
  return p->invalid ? &*p->invalid : nullptr;
}

// A view's text as C reads it: the message holds every text with its NUL.
const char* c_text(std::string_view text) noexcept {
  if (text.empty()) return "";
  return text.data()[text.size()] == '\0' ? text.data() : "";
}

// Where a report file is written whole or not at all: a new file beside
// it, renamed over it once complete.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path) : path_(std::move(path)) {}
  ~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  // Makes the hidden file; false on failure (error()).
  bool open() {
    const std::filesystem::path target(path_);
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Hidden, beside the target, on its file system (so that the rename is atomic).
    std::string name(1, '.');
    name.append(target.filename().string()).append(".XXXXXX");
    std::string pattern = (dir / name).string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) return fail();
    temporary_ = pattern;
    if (::fchmod(fd_, 0666 & ~current_umask()) != 0) return fail();
    return true;
  }

  // Appends the bytes. Written, not mapped: a full disk is then an error
  // here, where stores to a mapping of a file with holes would end the
  // caller's process (SIGBUS).
  bool write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errno = ENOSPC;  // took nothing, said nothing: no room
      if (n <= 0) return fail();
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Puts the complete file in place.
  bool commit() {
    if (::fsync(fd_) != 0) return fail();
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return fail();
    temporary_.clear();
    return true;
  }

  std::error_code error() const { return error_; }

 private:
  static mode_t current_umask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
  }
  bool fail() {
    if (!error_) error_ = std::error_code(errno, std::generic_category());
    return false;
  }
  std::string path_, temporary_;
  int fd_ = -1;
  std::error_code error_;
};

}  // namespace

extern "C" {

const char* vp_version(void) {
  static const std::string text(version());  // a view's text, with its NUL for C
  return text.c_str();
}

vp_status vp_error_kind(const vp_error* error) { return error ? error->kind : VP_USAGE; }

const char* vp_error_message(const vp_error* error) { return error ? error->message.c_str() : ""; }

void vp_error_free(vp_error* error) {
  if (error != &g_no_memory) delete error;
}

vp_status vp_package_open(const char* path, vp_package** out, vp_error** error) {
  return open_file<vp_package, PackageView>(path, out, error, FileKind::Package);
}

vp_status vp_package_open_memory(const void* bytes, size_t size, vp_package** out, vp_error** error) {
  return open_memory<vp_package, PackageView>(bytes, size, out, error, FileKind::Package);
}

void vp_package_close(vp_package* package) { delete package; }

vp_status vp_package_validate(const vp_package* package, vp_error** error) {
  if (!package) return usage(error, "a null package");
  return guarded(error, [&] {
    if (vp_status s = unchanged(package, error); s != VP_OK) return s;
    if (const PackageError* e = validation_of(package)) return failed(error, *e);
    return unchanged(package, error);
  });
}

size_t vp_package_tile_count(const vp_package* package) { return package ? package->view.tiles().size() : 0; }

vp_status vp_package_tile(const vp_package* package, size_t index, vp_tile* out, vp_error** error) {
  if (!package || !out) return usage(error, "a null package or out record");
  return guarded(error, [&] {
    const TileViews tiles = package->view.tiles();
    if (index >= tiles.size()) return usage(error, "a tile index past the package's tiles");
    const TileView tile = tiles[index];
    *out = vp_tile{tile.physical_tile(), tile.entry_point(), tile.command_address(), tile.diagnostic_address(),
                   tile.segments().size()};
    return unchanged(package, error);
  });
}

vp_status vp_tile_image(const vp_package* package, uint32_t physical_tile, uint8_t* buffer, size_t size,
                        vp_error** error) {
  if (!package || !buffer) return usage(error, "a null package or buffer");
  if (size < VP_TILE_MEMORY_SIZE) return usage(error, "a buffer smaller than VP_TILE_MEMORY_SIZE");
  return guarded(error, [&] {
    if (const PackageError* e = validation_of(package)) return failed(error, *e);
    auto image = package->view.tile_image(physical_tile);
    if (!image) return failed(error, image.error());
    std::optional<TileExtent> extent;
    for (TileView tile : package->view.tiles()) {
      if (tile.physical_tile() == physical_tile) {
        extent = tile_extent(tile);
        break;
      }
    }
    // Validation keeps every segment in the window; a file changed since
    // gives an error here, never a write past the buffer.
    if (!extent || extent->load_base < kTileMemoryBase ||
        extent->load_base - kTileMemoryBase + image->size() > kTileMemorySize) {
      if (vp_status s = unchanged(package, error); s != VP_OK) return s;
      return failed(error, VP_INVALID, "tile " + std::to_string(physical_tile) + ": its image lies outside the tile memory");
    }
    const std::size_t at = extent->load_base - kTileMemoryBase;
    std::memset(buffer, 0, at);
    if (!image->empty()) std::memcpy(buffer + at, image->data(), image->size());  // an empty image has no data pointer
    std::memset(buffer + at + image->size(), 0, kTileMemorySize - at - image->size());
    return unchanged(package, error);
  });
}

vp_status vp_report_open(const char* path, vp_report** out, vp_error** error) {
  return open_file<vp_report, ProfileReportView>(path, out, error, FileKind::Report);
}

vp_status vp_report_open_memory(const void* bytes, size_t size, vp_report** out, vp_error** error) {
  return open_memory<vp_report, ProfileReportView>(bytes, size, out, error, FileKind::Report);
}

void vp_report_close(vp_report* report) { delete report; }

uint64_t vp_report_clock_hz(const vp_report* report) { return report ? report->view.clock_hz() : 0; }

size_t vp_report_tile_count(const vp_report* report) { return report ? report->view.tiles().size() : 0; }

vp_status vp_report_tile(const vp_report* report, size_t index, vp_report_tile_info* out, vp_error** error) {
  if (!report || !out) return usage(error, "a null report or out record");
  return guarded(error, [&] {
    const TileProfileViews tiles = report->view.tiles();
    if (index >= tiles.size()) return usage(error, "a tile index past the report's tiles");
    const TileProfileView tile = tiles[index];
    *out = vp_report_tile_info{tile.physical_tile(), tile.samples().size()};
    return unchanged(report, error);
  });
}

vp_status vp_report_sample(const vp_report* report, size_t tile_index, size_t sample_index, vp_sample* out,
                           vp_error** error) {
  if (!report || !out) return usage(error, "a null report or out record");
  return guarded(error, [&] {
    if (tile_index >= report->samples.size()) return usage(error, "a tile index past the report's tiles");
    const CycleSampleViews& samples = report->samples[tile_index];
    if (sample_index >= samples.size()) return usage(error, "a sample index past the tile's samples");
    const CycleSampleView s = samples[sample_index];
    const ProfileStepView step = s.step();
    *out = vp_sample{static_cast<uint32_t>(step.kind()), s.start_cycle(), s.end_cycle(), c_text(step.kernel()),
                     c_text(step.operation())};
    return VP_OK;
  });
}

vp_status vp_profile(const vp_package* package, const void* runtime_output, size_t size, uint64_t clock_hz,
                     const char* report_path, vp_error** error) {
  if (!package || (!runtime_output && size) || !report_path) {
    return usage(error, "a null package, runtime output or report path");
  }
  if (clock_hz == 0) return usage(error, "a clock of 0 Hz");
  return guarded(error, [&] {
    if (const PackageError* e = validation_of(package)) return failed(error, *e);
    const std::span<const std::uint8_t> output(static_cast<const std::uint8_t*>(runtime_output), size);
    AtomicFile file(report_path);
    if (!file.open()) return failed(error, PackageError::io(file.error()), report_path);
    auto written = stream_profile_report(package->view, output, clock_hz,
                                         [&](std::span<const std::uint8_t> bytes) { return file.write(bytes); });
    if (file.error()) return failed(error, PackageError::io(file.error()), report_path);
    if (!written) return failed(error, written.error());
    if (vp_status s = unchanged(package, error); s != VP_OK) return s;
    if (!file.commit()) return failed(error, PackageError::io(file.error()), report_path);
    return VP_OK;
  });
}

}  // extern "C"
