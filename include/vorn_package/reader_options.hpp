#pragma once

// The options of every Cap'n Proto decode of the library.

#include <capnp/message.h>

#include <vorn_package/export.hpp>

namespace vorn_package {

// No traversal limit (packages of any size read; the reader bounds what it
// builds itself, see format.hpp), nesting limit kNestingLimit.
VORN_PACKAGE_EXPORT capnp::ReaderOptions capnp_reader_options();

}  // namespace vorn_package
