// The package check of file_kind(), for the report walk's header.
#pragma once

#include <capnp/any.h>

namespace vorn_package::detail {

// The root carries the package target where a package keeps it.
bool is_package_root(capnp::AnyStruct::Reader root) noexcept;

}  // namespace vorn_package::detail
