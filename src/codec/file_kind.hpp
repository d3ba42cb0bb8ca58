// The package check of file_kind(), for the report walk's header.
#pragma once

#include <string_view>

#include <cstddef>

#include <capnp/any.h>

namespace vorn_package::detail {

// A package's root holds the compiler version, the target and the tiles
// before anything else, and more lists after them: at least three pointers
// in every version of the format. A report's root holds its tiles first, a
// list of structures where a package has a text. The shape of the first
// pointers decides, not their count (a writer with more fields has more)
// nor the header's values: a package for another target, or with a damaged
// header, is still a package (with an incompatible header).
inline constexpr std::size_t kPackageRootPointers = 3;
bool is_package_root(capnp::AnyStruct::Reader root) noexcept;

// The words for a file of the other kind, written once for the readers, the
// tool and the module.
inline constexpr std::string_view kPackageNotReport = "this is an application package, not a profile report";
inline constexpr std::string_view kReportNotPackage = "this is a profile report, not an application package";

}  // namespace vorn_package::detail
