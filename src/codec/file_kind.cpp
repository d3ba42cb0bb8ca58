// Which kind of file a message is: the one check behind the report readers'
// refusal of packages, the tool's wrong-kind messages and vp.file_kind.

#include <vorn_package/file_kind.hpp>

#include <optional>

#include <capnp/any.h>
#include <capnp/serialize.h>

#include <vorn_package/application.capnp.h>
#include <vorn_package/profile.capnp.h>
#include <vorn_package/error.hpp>
#include <vorn_package/format.hpp>
#include <vorn_package/reader_options.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/views.hpp>

#include "codec/file_kind.hpp"
#include "codec/framing.hpp"

namespace vorn_package {

namespace detail {

namespace {

// Whether a root pointer is a list of this element size; nothing for a null
// pointer, or one that cannot be followed.
std::optional<bool> list_of(capnp::AnyPointer::Reader pointer, capnp::ElementSize size) noexcept {
  try {
    if (pointer.isNull()) return std::nullopt;
    return pointer.isList() && pointer.getAs<capnp::AnyList>().getElementSize() == size;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool is_package_root(capnp::AnyStruct::Reader root) noexcept {
  const auto pointers = root.getPointerSection();
  if (pointers.size() == 0) return false;
  // A package's first pointer is its compiler version, a text (a list of
  // bytes); a report's is its tiles, a list of structures. A writer with
  // more fields than ours adds pointers after these, so the count of
  // pointers says nothing.
  if (auto text = list_of(pointers[0], capnp::ElementSize::BYTE)) return *text;
  // No first pointer (a package without a compiler version, or a report
  // without its tiles list; no writer leaves either out): a package still
  // has its tiles, structures, third, or failing those its target text.
  if (pointers.size() < kPackageRootPointers) return false;
  if (auto tiles = list_of(pointers[2], capnp::ElementSize::INLINE_COMPOSITE)) return *tiles;
  return list_of(pointers[1], capnp::ElementSize::BYTE).value_or(false);
}

}  // namespace detail

std::optional<FileKind> file_kind(std::span<const std::uint8_t> bytes) noexcept {
  try {
    detail::Budget budget(bytes.size());
    detail::Framed framed = detail::frame_message(bytes, budget);
    capnp::FlatArrayMessageReader message(framed.words, capnp_reader_options());
    const auto root = message.getRoot<capnp::AnyStruct>();
    if (detail::is_package_root(root)) return FileKind::Package;
    const std::uint32_t version = root.as<profile_capnp::Profile>().getSchemaVersion();
    if (version >= kOldestProfileSchemaVersion && version <= kProfileSchemaVersion) return FileKind::Report;
  } catch (...) {
    // Not a message we can read: neither kind.
  }
  return std::nullopt;
}

const char* to_string(FileKind kind) { return kind == FileKind::Package ? "package" : "report"; }

std::optional<std::string_view> wrong_kind_hint(std::span<const std::uint8_t> bytes, FileKind expected) noexcept {
  const auto kind = file_kind(bytes);
  if (!kind || *kind == expected) return std::nullopt;
  return *kind == FileKind::Report ? detail::kReportNotPackage : detail::kPackageNotReport;
}

}  // namespace vorn_package
