#pragma once

// A package written without holding it as records. Application::write()
// needs every tile's segments and every step of every profile plan in
// memory, then builds the message beside them: at 1472 tiles × 20000
// profiled steps that is several GB of each. A PackageSource makes the
// tiles and plans one at a time instead, and write_package() builds the
// message straight into memory the caller provides (the output file's own
// mapping, say), so that only one tile's records are held at once. The bytes
// are those Application::write() gives for the same records, and the
// package is checked by the same rules (on the written message, through a
// view) before it is reported written.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include <vorn_package/error.hpp>
#include <vorn_package/export.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/report_in_place.hpp>  // Place

namespace vorn_package {

class VORN_PACKAGE_EXPORT PackageSource {
 public:
  virtual ~PackageSource();
  // Everything in the package but its tiles and profile plans: the
  // vectors `tiles` and `profile_tiles` of this record are not read.
  virtual const Application& frame() const = 0;
  virtual std::size_t tile_count() const = 0;
  // The index-th tile and plan. Each is asked for twice per write, once to
  // size the message and once to build it, and must be the same both times.
  virtual TileImage tile(std::size_t index) const = 0;
  virtual std::size_t plan_count() const = 0;
  virtual TileProfilePlan plan(std::size_t index) const = 0;
};

// Sizes the package, asks `place` for that many bytes (zeroed, aligned to
// 8), builds the package there and validates it; returns its size. A
// `place` that cannot give them returns an empty span (an error here). An
// error, including one the source throws, leaves the placed bytes
// unspecified.
[[nodiscard]] VORN_PACKAGE_EXPORT std::expected<std::uint64_t, PackageError> write_package(
    const PackageSource& source, const Place& place);

}  // namespace vorn_package
