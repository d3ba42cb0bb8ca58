// Buffers and lifetimes: bytes cross into Python without a copy where they
// can. Operations take any object with the buffer protocol; a view reads a
// mapped file or a Python object's bytes, which it holds; and what a view
// hands out (element views, read-only memoryviews of segment data) keeps the
// view, and so the bytes, alive for as long as it lives.
//
// Bytes that can change while the library reads them are not read in place:
// a bytearray, a numpy array or a memoryview may be written by another
// thread, and a Python mmap's file may be shortened by another process, and
// a view whose bytes change under it would read past what it checked. Only
// a bytes object is read where it lies; every other buffer is copied once,
// under the fault guard (a lost page of an mmap is an error, not a crash).
// Mapped files are watched instead: every answer read from one is followed
// by the file's check (MappedFile::check_unchanged), so a file that shrank
// or was rewritten under a view raises PackageIoError "changed while being
// read" rather than answering from what is no longer the file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>

#include <vorn_package/file_kind.hpp>
#include <vorn_package/mapped_file.hpp>
#include <vorn_package/views.hpp>

#include "errors.hpp"

namespace vorn_package::python {

// Bytes a Python object lends for the length of one call: a bytes object's
// own, or a copy of any other buffer's (see above). Refuses a buffer that is
// not contiguous.
class Bytes {
 public:
  explicit Bytes(const py::buffer& buffer);
  std::span<const std::uint8_t> span() const { return span_; }

 private:
  py::object held_;  // a bytes object, read where it lies
  std::unique_ptr<std::uint8_t[]> copy_;
  std::span<const std::uint8_t> span_;
};

py::bytes to_bytes(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> to_vector(const py::buffer& buffer);

// Maps a file as the module reads files: a stream (a pipe) up to the end of
// the message its framing announces, and watched by the fault guard.
std::expected<std::shared_ptr<const MappedFile>, PackageError> map_file(const std::filesystem::path& path);

// vorn_package.MappedFile: a file's bytes, until close(). What was obtained
// from it (memoryviews, views) holds the bytes on its own and outlives the
// close.
struct PyMappedFile {
  std::shared_ptr<const MappedFile> file;  // null once closed
  std::string name;
  const MappedFile& open() const;  // raises ValueError once closed
};

// What a view reads: a mapped file (its own, or a MappedFile's), or bytes
// from a Python object (a bytes object held alive, or a copy).
struct Source {
  std::shared_ptr<const MappedFile> file;
  std::string name;  // the file's, for errors
  std::shared_ptr<const Bytes> bytes;
  std::span<const std::uint8_t> span() const { return file ? file->bytes() : bytes->span(); }
  // Raises PackageIoError "changed while being read" when the file changed.
  void check() const;
  // Raises the error of reading these bytes, naming the file if they are one.
  [[noreturn]] void raise(const PackageError& error, std::optional<std::string_view> note = std::nullopt) const;
  ~Source();
};

// A path (str or os.PathLike) is mapped, a MappedFile's bytes are shared;
// anything else is read through its buffer.
std::shared_ptr<Source> source_of(const py::object& path_or_bytes);

// What keeps a top-level view and its bytes alive; every view and memoryview
// obtained from it holds it.
struct ViewOwner {
  std::shared_ptr<Source> source;
  virtual ~ViewOwner() = default;
};
using Owner = std::shared_ptr<const ViewOwner>;

// The value of `read()`, a read of a view's bytes, once the file is known to
// have held them while they were read.
template <class F>
auto checked(const Owner& owner, F&& read) {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    read();
    owner->source->check();
  } else {
    auto value = read();
    owner->source->check();
    return value;
  }
}

// Runs a library operation on a view's bytes without the GIL, then checks
// the file (a change is the error, whatever the operation made of it), then
// raises the operation's error or returns its value.
template <class F>
auto released_view(const Owner& owner, F&& operation) {
  auto result = [&] {
    py::gil_scoped_release release;
    return operation();
  }();
  owner->source->check();
  if (!result) owner->source->raise(result.error());
  if constexpr (!std::is_void_v<typename decltype(result)::value_type>) return std::move(*result);
}

// A top-level view with its bytes, held together: (owner, the view).
template <class View>
std::pair<Owner, const View*> open_view(const py::object& path_or_bytes) {
  struct Both : ViewOwner {
    View view;
    Both(std::shared_ptr<Source> s, View v) : view(std::move(v)) { source = std::move(s); }
  };
  auto source = source_of(path_or_bytes);
  auto opened = [&] {
    py::gil_scoped_release release;
    return View::open(source->span());
  }();
  source->check();
  if (!opened) {
    // A report given as a package is named as such under the reader's error
    // (the report readers name a package themselves).
    if constexpr (std::is_same_v<View, PackageView>) {
      source->raise(opened.error(), wrong_kind_hint(source->span(), FileKind::Package));
    }
    source->raise(opened.error());
  }
  auto both = std::make_shared<const Both>(source, std::move(*opened));
  return {both, &both->view};
}

// Any view obtained from a top-level view: it keeps the top-level view (and
// so the bytes) alive for as long as it lives.
template <class V>
struct Held {
  Owner owner;
  V view;
};

template <class V>
Held<V> held(const Owner& owner, V view) {
  return Held<V>{owner, view};
}

// Read-only bytes as a memoryview whose owner lives as long as the
// memoryview (or any other view of the same bytes).
py::memoryview memoryview_of(const std::shared_ptr<const void>& owner, std::span<const std::uint8_t> bytes);

}  // namespace vorn_package::python
