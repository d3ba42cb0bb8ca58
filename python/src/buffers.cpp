/*
 * Turns what Python hands over (a MappedFile, a path or any buffer) into bytes the library can
 * read, and hands library bytes back to Python. Bytes checks that a buffer is contiguous, then
 * reads an exact bytes object where it lies and copies any other buffer under a guard. source_of
 * picks the kind of source; a Source keeps the mapped file or the Bytes, and raises errors with
 * the file's path when it has one. memoryview_of wraps a span in the read-only _Bytes type, whose
 * Span holds the span's owner so the bytes outlive the Python view.
 */
#include "buffers.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <pybind11/stl/filesystem.h>

namespace vorn_package::python {
namespace {

// Bytes that a memoryview exposes, and what keeps them alive.
struct Span {
  // Kept as long as the Span lives, and so as long as the memoryview made from it.
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
};

}  // namespace

Bytes::Bytes(const py::buffer& buffer) {
  py::buffer_info info = buffer.request();
  // For C order the innermost stride must equal the itemsize and each outer stride the size of
  // everything inside it: shape (2, 3) with 4-byte items needs strides (12, 4). Empty strides mean
  // C-contiguous already.
  if (info.ndim > 1 && !(info.strides.empty())) {
    // Multi-dimensional views must be C-contiguous.
    py::ssize_t expected = info.itemsize;
    for (py::ssize_t d = info.ndim - 1; d >= 0; --d) {
      if (info.strides[static_cast<std::size_t>(d)] != expected) throw py::value_error("the buffer is not contiguous");
      expected *= info.shape[static_cast<std::size_t>(d)];
    }
  } else if (info.ndim == 1 && info.strides.size() == 1 && info.strides[0] != info.itemsize) {
    throw py::value_error("the buffer is not contiguous");
  }
  const std::span<const std::uint8_t> lent(static_cast<const std::uint8_t*>(info.ptr),
                                           static_cast<std::size_t>(info.size * info.itemsize));
  // Only an exact bytes object, not a subclass, is read in place; it is held so its memory stays
  // alive.
  if (PyBytes_CheckExact(buffer.ptr())) {
    held_ = buffer;  // immutable: read where it lies
    span_ = lent;
    return;
  }
  // At least one byte is allocated, so a zero-length buffer still gets a valid pointer.
  copy_.reset(new std::uint8_t[std::max<std::size_t>(lent.size(), 1)]);
  // The copy is guarded; a failure is raised as an I/O error.
  if (!copy_guarded(lent, copy_.get())) {
    raise(PackageError::io(std::make_error_code(std::errc::io_error), "changed while being read"));
  }
  span_ = std::span<const std::uint8_t>(copy_.get(), lent.size());
}

py::bytes to_bytes(std::span<const std::uint8_t> bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<std::uint8_t> to_vector(const py::buffer& buffer) {
  // The bytes are copied once more, into a vector the caller owns.
  auto span = Bytes(buffer).span();
  return std::vector<std::uint8_t>(span.begin(), span.end());
}

std::expected<std::shared_ptr<const MappedFile>, PackageError> map_file(const std::filesystem::path& path) {
  // A handler installed after the import (faulthandler, enabled by a test
  // runner or a debugger) would take a fault first and end the process: the
  // guard goes back in front, passing on what is not ours.
  install_fault_guard();
  // The file is mapped as one message.
  auto file = MappedFile::open(path, StreamExtent::OneMessage);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_shared<const MappedFile>(std::move(*file));
}

const MappedFile& PyMappedFile::open() const {
  // Used wherever a MappedFile is read, so each use after close raises ValueError.
  if (!file) throw py::value_error("I/O operation on a closed MappedFile");
  return *file;
}

// Only a mapped file is checked; a file that changed is raised with its path.
void Source::check() const {
  if (!file) return;
  if (auto same = file->check_unchanged(); !same) {
    const std::filesystem::path path(name);
    python::raise(same.error(), &path);
  }
}

void Source::raise(const PackageError& error, std::optional<std::string_view> note) const {
  // A source without a file has no path to name in the error.
  if (!file) python::raise(error, nullptr, note);
  const std::filesystem::path path(name);
  python::raise(error, &path, note);
}

Source::~Source() {
  // A Python object may only be released with the GIL held.
  if (bytes) {
    py::gil_scoped_acquire gil;
    bytes.reset();
  }
}

// A MappedFile shares its open mapping, a str or path-like is mapped anew, and anything else must
// be a buffer.
std::shared_ptr<Source> source_of(const py::object& path_or_bytes) {
  auto source = std::make_shared<Source>();
  if (py::isinstance<PyMappedFile>(path_or_bytes)) {
    const PyMappedFile& file = path_or_bytes.cast<const PyMappedFile&>();
    file.open();  // raises once closed
    source->file = file.file;
    source->name = file.name;
  } else if (py::isinstance<py::str>(path_or_bytes) || py::hasattr(path_or_bytes, "__fspath__")) {
    auto path = path_or_bytes.cast<std::filesystem::path>();
    // The file is opened and mapped through released_file, without the GIL.
    source->file = released_file(path, [&] { return map_file(path); });
    source->name = path.string();
  } else {
    source->bytes = std::make_shared<const Bytes>(path_or_bytes.cast<py::buffer>());
  }
  return source;
}

py::memoryview memoryview_of(const std::shared_ptr<const void>& owner, std::span<const std::uint8_t> bytes) {
  return py::memoryview(py::cast(Span{owner, bytes}));
}

void bind_buffers(py::module_& m) {
  // Each _Bytes is a one-dimensional, read-only view of unsigned bytes with stride 1; the
  // const_cast only fits buffer_info's signature.
  py::class_<Span>(m, "_Bytes", py::buffer_protocol()).def_buffer([](const Span& s) {
    return py::buffer_info(const_cast<std::uint8_t*>(s.bytes.data()), 1, py::format_descriptor<std::uint8_t>::format(),
                           1, {static_cast<py::ssize_t>(s.bytes.size())}, {1}, /*readonly=*/true);
  });
}

}  // namespace vorn_package::python
