// The one catch boundary of the library. Cap'n Proto raises its errors lazily
// from getters, decoders stop on the first failure by throwing, and any
// allocation may fail; every public operation runs its body under guarded(),
// so none of these leaves the library as an exception.
#pragma once

#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <kj/exception.h>

#include <vorn_package/error.hpp>

namespace vorn_package::detail {

// Thrown inside an operation and caught at its boundary; never leaves the
// library.
struct Failure {
  PackageError error;
};

[[noreturn]] void fail_capnp(std::string description);

PackageError from_kj(const kj::Exception& e);

// Exhausted memory is reported as an overloaded lower layer, whatever the
// operation: the caller can tell it from a broken rule or a malformed input.
PackageError out_of_memory();

// Runs `body` and turns every failure it raises into a PackageError: our own
// Failure, Cap'n Proto's exceptions, and exhausted memory.
template <class T, class Body>
std::expected<T, PackageError> guarded(Body&& body) noexcept {
  try {
    if constexpr (std::is_void_v<T>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (Failure& f) {
    return std::unexpected(std::move(f.error));
  } catch (const kj::Exception& e) {
    return std::unexpected(from_kj(e));
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory());
  } catch (const std::exception& e) {
    return std::unexpected(PackageError::capnp(CapnpErrorKind::Failed, e.what()));
  } catch (...) {
    return std::unexpected(PackageError::capnp(CapnpErrorKind::Failed, "unknown failure"));
  }
}

// For operations whose body already returns std::expected.
template <class Expected, class Body>
Expected guarded_expected(Body&& body) noexcept {
  auto r = guarded<Expected>(std::forward<Body>(body));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

}  // namespace vorn_package::detail
