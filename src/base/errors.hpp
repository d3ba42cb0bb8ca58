// How the library makes its errors. Every broken rule is an Invalid error
// made by invalid() from a literal format string, so that a grep for any
// message lands on the one line that raises it. Code deep in a walk, where
// returning is awkward, raises the error instead; the operation's catch
// boundary (guard.hpp) turns it back into the returned PackageError.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <vorn_package/error.hpp>

namespace vorn_package::detail {

// What every fallible operation returns.
template <class T = void>
using Result = std::expected<T, PackageError>;

// An error on its way to the catch boundary of the operation; never leaves
// the library.
struct Raised {
  PackageError error;
};

[[noreturn]] inline void raise(PackageError error) { throw Raised{std::move(error)}; }
[[noreturn]] inline void raise(std::unexpected<PackageError> error) { throw Raised{std::move(error).error()}; }

// A broken rule: `return invalid("unknown tile {}", tile);`.
template <class... Args>
std::unexpected<PackageError> invalid(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(PackageError::invalid(fmt::format(format, std::forward<Args>(args)...)));
}

// Something Cap'n Proto cannot represent or a message it would not accept,
// found by our own checks before it is asked.
[[noreturn]] inline void raise_capnp(std::string description) {
  raise(PackageError::capnp(CapnpErrorKind::Failed, std::move(description)));
}

}  // namespace vorn_package::detail
