#include "base/guard.hpp"

namespace vorn_package::detail {

PackageError from_kj(const kj::Exception& e) {
  CapnpErrorKind kind = CapnpErrorKind::Failed;
  switch (e.getType()) {
    case kj::Exception::Type::FAILED: kind = CapnpErrorKind::Failed; break;
    case kj::Exception::Type::OVERLOADED: kind = CapnpErrorKind::Overloaded; break;
    case kj::Exception::Type::DISCONNECTED: kind = CapnpErrorKind::Disconnected; break;
    case kj::Exception::Type::UNIMPLEMENTED: kind = CapnpErrorKind::Unimplemented; break;
  }
  // The description may hold a NUL (a text of the file quoted in it): it is
  // taken by its length, never as a C string.
  const kj::StringPtr description = e.getDescription();
  return PackageError::capnp(kind, std::string(description.begin(), description.size()));
}

PackageError out_of_memory() { return PackageError::capnp(CapnpErrorKind::Overloaded, "out of memory"); }

}  // namespace vorn_package::detail
