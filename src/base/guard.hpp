// The one catch boundary of the library. Cap'n Proto raises its errors lazily
// from getters, walks stop on the first failure by raising it (errors.hpp),
// and any allocation may fail; every public operation runs its body under
// guarded(), so none of these leaves the library as an exception.
#pragma once

#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <kj/exception.h>

#include <vorn_package/error.hpp>

#include "base/errors.hpp"

namespace vorn_package::detail {

PackageError from_kj(const kj::Exception& e);

// Exhausted memory is reported as an overloaded lower layer, whatever the
// operation: the caller can tell it from a broken rule or a malformed input.
PackageError out_of_memory();

// Runs `body` and turns every failure it raises into a PackageError: our own
// Raised errors, Cap'n Proto's exceptions, and exhausted memory. A body that
// returns std::expected itself has its result passed through.
template <class Expected, class Body>
Expected guarded(Body&& body) noexcept {
  try {
    if constexpr (std::is_void_v<typename Expected::value_type> &&
                  std::is_void_v<std::invoke_result_t<Body>>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (Raised& r) {
    return std::unexpected(std::move(r.error));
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

}  // namespace vorn_package::detail
