#include "buffers.hpp"

#include "fault_guard.hpp"

#include <filesystem>

#include <pybind11/stl/filesystem.h>

namespace vorn_package::python {
namespace {

// Bytes that a memoryview exposes, and what keeps them alive.
struct Span {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
};

}  // namespace

Bytes bytes_of(const py::buffer& buffer) {
  py::buffer_info info = buffer.request();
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
  return Bytes{std::move(info)};
}

py::bytes to_bytes(std::span<const std::uint8_t> bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<std::uint8_t> to_vector(const py::buffer& buffer) {
  auto span = bytes_of(buffer).span();
  return std::vector<std::uint8_t>(span.begin(), span.end());
}

const MappedFile& PyMappedFile::open() const {
  if (!file) throw py::value_error("I/O operation on a closed MappedFile");
  return *file;
}

std::span<const std::uint8_t> Source::span() const {
  if (auto* file = std::get_if<MappedFile>(&bytes)) return file->bytes();
  if (auto* shared = std::get_if<std::shared_ptr<const MappedFile>>(&bytes)) return (*shared)->bytes();
  return std::get<Buffer>(bytes).second.span();
}

Source::~Source() {
  // The Python object may only be released with the GIL held.
  if (auto* held = std::get_if<Buffer>(&bytes)) {
    py::gil_scoped_acquire gil;
    held->first = py::object();
    held->second.info = py::buffer_info();
  }
}

std::shared_ptr<Source> source_of(const py::object& path_or_bytes) {
  auto source = std::make_shared<Source>();
  if (py::isinstance<PyMappedFile>(path_or_bytes)) {
    const PyMappedFile& file = path_or_bytes.cast<const PyMappedFile&>();
    file.open();  // raises once closed
    source->bytes = file.file;
  } else if (py::isinstance<py::str>(path_or_bytes) || py::hasattr(path_or_bytes, "__fspath__")) {
    auto path = path_or_bytes.cast<std::filesystem::path>();
    source->bytes = released_file(path, [&] { return map_guarded(path); });
  } else {
    source->bytes = std::pair{path_or_bytes, bytes_of(path_or_bytes.cast<py::buffer>())};
  }
  return source;
}

py::memoryview memoryview_of(const std::shared_ptr<const void>& owner, std::span<const std::uint8_t> bytes) {
  return py::memoryview(py::cast(Span{owner, bytes}));
}

void bind_buffers(py::module_& m) {
  py::class_<Span>(m, "_Bytes", py::buffer_protocol()).def_buffer([](const Span& s) {
    return py::buffer_info(const_cast<std::uint8_t*>(s.bytes.data()), 1, py::format_descriptor<std::uint8_t>::format(),
                           1, {static_cast<py::ssize_t>(s.bytes.size())}, {1}, /*readonly=*/true);
  });
}

}  // namespace vorn_package::python
