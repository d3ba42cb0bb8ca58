#pragma once

// The whole public API of vorn_package.

#include <capnp/message.h>

#include <vorn_package/analysis.hpp>
#include <vorn_package/error.hpp>
#include <vorn_package/export.hpp>
#include <vorn_package/fields.hpp>
#include <vorn_package/file_kind.hpp>
#include <vorn_package/format.hpp>
#include <vorn_package/log.hpp>
#include <vorn_package/mapped_file.hpp>
#include <vorn_package/memory.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/timeline.hpp>
#include <vorn_package/version.hpp>
#include <vorn_package/views.hpp>

namespace vorn_package {

// The options of every decode: no traversal limit (packages of any size
// read; the reader bounds what it builds itself, see format.hpp), nesting
// limit kNestingLimit.
VORN_PACKAGE_EXPORT capnp::ReaderOptions capnp_reader_options();

}  // namespace vorn_package
