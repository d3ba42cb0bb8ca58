#pragma once

// Which kind of file a message is. Neither kind has a magic number, and an
// application package is also a well-formed message for the report reader
// (its header's version sits where a report's does), so one check decides,
// by the shape of the root structure rather than by its values: a root with
// a package's pointers (compiler version, target, tiles, ...) is an
// application package, whatever its header says; any other message with a
// report's schema version is a profile report. The
// readers of reports refuse packages with it, and the tool and the Python
// module name the kinds with it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vorn_package/export.hpp>

namespace vorn_package {

enum class FileKind { Package, Report };

// None for bytes that are neither (not a message, or a message of neither
// kind). Checks the framing and the root's header only; cheap on any size.
VORN_PACKAGE_EXPORT std::optional<FileKind> file_kind(std::span<const std::uint8_t> bytes) noexcept;

VORN_PACKAGE_EXPORT const char* to_string(FileKind kind);  // "package", "report"

// What to tell someone who gave a file of the other kind: "this is a profile
// report, not an application package" when `bytes` are a report and a
// package was `expected`, and the converse; none otherwise. A package
// reader given a report still fails with its own error ("incompatible
// package header"); callers add this to it.
VORN_PACKAGE_EXPORT std::optional<std::string_view> wrong_kind_hint(std::span<const std::uint8_t> bytes,
                                                                    FileKind expected) noexcept;

}  // namespace vorn_package
