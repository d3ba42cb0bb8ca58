// Buffers and lifetimes: bytes cross into Python without a copy where they
// can. Operations take any object with the buffer protocol; a view reads a
// mapped file or a Python object's buffer, which it holds alive; and what a
// view hands out (element views, read-only memoryviews of segment data)
// keeps the view, and so the bytes, alive for as long as it lives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>

#include <vorn_package/file_kind.hpp>
#include <vorn_package/mapped_file.hpp>
#include <vorn_package/views.hpp>

#include "errors.hpp"

namespace vorn_package::python {

// Any object with the buffer protocol, read as contiguous bytes.
struct Bytes {
  py::buffer_info info;
  std::span<const std::uint8_t> span() const {
    return {static_cast<const std::uint8_t*>(info.ptr), static_cast<std::size_t>(info.size * info.itemsize)};
  }
};

// Refuses a buffer that is not contiguous.
Bytes bytes_of(const py::buffer& buffer);
py::bytes to_bytes(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> to_vector(const py::buffer& buffer);

// vorn_package.MappedFile: a file's bytes, until close(). What was obtained
// from it (memoryviews, views) holds the bytes on its own and outlives the
// close.
struct PyMappedFile {
  std::shared_ptr<const MappedFile> file;  // null once closed
  std::string name;
  const MappedFile& open() const;  // raises ValueError once closed
};

// What a view reads: a file it mapped itself, a MappedFile's bytes, or a
// Python object's buffer held alive.
struct Source {
  using Buffer = std::pair<py::object, Bytes>;
  std::variant<std::monostate, MappedFile, std::shared_ptr<const MappedFile>, Buffer> bytes;
  std::span<const std::uint8_t> span() const;
  ~Source();
};

// A path (str or os.PathLike) is mapped, a MappedFile's bytes are shared;
// anything else is read through its buffer.
std::shared_ptr<Source> source_of(const py::object& path_or_bytes);

// A top-level view with its bytes, held together: (owner, the view).
template <class View>
std::pair<std::shared_ptr<const void>, const View*> open_view(const py::object& path_or_bytes) {
  struct Both {
    std::shared_ptr<Source> source;
    View view;
  };
  auto source = source_of(path_or_bytes);
  const std::uint64_t faults = faults_now();
  auto opened = [&] {
    py::gil_scoped_release release;
    return View::open(source->span());
  }();
  raise_if_changed(faults);
  if (!opened) {
    // A report given as a package is named as such under the reader's error
    // (the report readers name a package themselves).
    if constexpr (std::is_same_v<View, PackageView>) {
      raise(opened.error(), nullptr, wrong_kind_hint(source->span(), FileKind::Package));
    }
    raise(opened.error());
  }
  auto both = std::make_shared<Both>(Both{source, std::move(*opened)});
  return {both, &both->view};
}

// Any view obtained from a top-level view: it keeps the top-level view (and
// so the bytes) alive for as long as it lives.
template <class V>
struct Held {
  std::shared_ptr<const void> owner;
  V view;
};

template <class V>
Held<V> held(const std::shared_ptr<const void>& owner, V view) {
  return Held<V>{owner, view};
}

// Read-only bytes as a memoryview whose owner lives as long as the
// memoryview (or any other view of the same bytes).
py::memoryview memoryview_of(const std::shared_ptr<const void>& owner, std::span<const std::uint8_t> bytes);



}  // namespace vorn_package::python
