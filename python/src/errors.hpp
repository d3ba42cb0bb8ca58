// Errors: vorn_package.PackageError with .kind and .message, raised from the
// library's std::expected results; and running library operations without
// the GIL.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include <vorn_package/error.hpp>

namespace vorn_package::python {

namespace py = pybind11;

// Raises the error as vorn_package.PackageError, with its payload as
// attributes (.value, .valid_up_to, .error_len, .errno where they apply). An
// Io error is a vorn_package.PackageIoError, which is also an OSError: with
// .errno, .strerror and, when the error is about a file, .filename, so that
// `except OSError` and messages that name the file work as for open().
// `note`, when given, is attached with add_note() (a file of the other kind,
// say), so the traceback says it under the error.
[[noreturn]] void raise(const PackageError& error, const std::filesystem::path* file = nullptr,
                        std::optional<std::string_view> note = std::nullopt);

// The value of a library result, or its error raised.
template <class T>
T value_or_raise(std::expected<T, PackageError>&& result) {
  if (!result) raise(result.error());
  return std::move(*result);
}
inline void value_or_raise(std::expected<void, PackageError>&& result) {
  if (!result) raise(result.error());
}

// Runs a library operation without the GIL (threads may read files at
// once), then raises its error or returns its value with the GIL held.
template <class F>
auto released(F&& operation) {
  auto result = [&] {
    py::gil_scoped_release release;
    return operation();
  }();
  return value_or_raise(std::move(result));
}
// released() of an operation on one file, whose errors name the file; a
// note for its error, if any, comes from `note()` once it has run.
template <class F, class Note = std::nullopt_t (*)()>
auto released_file(const std::filesystem::path& file, F&& operation, Note note = [] { return std::nullopt; }) {
  auto result = [&] {
    py::gil_scoped_release release;
    return operation();
  }();
  if (!result) raise(result.error(), &file, note());
  return std::move(*result);
}

}  // namespace vorn_package::python
