// Errors: vorn_package.PackageError with .kind and .message, raised from the
// library's std::expected results; and running library operations without
// the GIL.
#pragma once

#include <expected>
#include <utility>

#include <pybind11/pybind11.h>

#include <vorn_package/error.hpp>

namespace vorn_package::python {

namespace py = pybind11;

// Raises the error as vorn_package.PackageError, with its payload as
// attributes (.value, .valid_up_to, .error_len, .errno where they apply).
[[noreturn]] void raise(const PackageError& error);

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



}  // namespace vorn_package::python
