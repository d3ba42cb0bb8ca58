// Which kind of file a message is: the one check behind the report readers'
// refusal of packages, the tool's wrong-kind messages and vp.file_kind.

#include <vorn_package/file_kind.hpp>

#include <capnp/serialize.h>

#include <vorn_package/application.capnp.h>
#include <vorn_package/profile.capnp.h>
#include <vorn_package/vorn_package.hpp>

#include "codec/file_kind.hpp"
#include "codec/framing.hpp"

namespace vorn_package {

namespace detail {

bool is_package_root(capnp::AnyStruct::Reader root) noexcept {
  return root.getPointerSection().size() >= kPackageRootPointers;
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
