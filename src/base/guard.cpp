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
  return PackageError::capnp(kind, std::string(e.getDescription().cStr()));
}

PackageError out_of_memory() { return PackageError::capnp(CapnpErrorKind::Overloaded, "out of memory"); }

}  // namespace vorn_package::detail
