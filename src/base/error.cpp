/*
 * Builds PackageError values through named factories that set the kind, a message and one field
 * that belongs to that kind. Accessors read those fields back as optionals, and to_string and
 * operator<< turn an error into text of the form Kind(detail), where the detail depends on the
 * kind.
 */
#include <vorn_package/error.hpp>

#include <ostream>

#include <fmt/format.h>

namespace vorn_package {

PackageError PackageError::capnp(CapnpErrorKind kind, std::string description) {
  PackageError e(Kind::Capnp, std::move(description));
  e.capnp_kind_ = kind;
  return e;
}

// Builds through the two-argument overload, so kind and description are set the same way, then
// records the byte offset that operator<< prints.
PackageError PackageError::capnp(CapnpErrorKind kind, std::string description, std::uint64_t offset) {
  PackageError e = capnp(kind, std::move(description));
  e.offset_ = offset;
  return e;
}

// The message is the code's own text from its category, so callers need not word one.
PackageError PackageError::io(std::error_code code) {
  PackageError e(Kind::Io, code.message());
  e.io_ = code;
  return e;
}

PackageError PackageError::io(std::error_code code, std::string message) {
  PackageError e(Kind::Io, std::move(message));
  e.io_ = code;
  return e;
}

PackageError PackageError::utf8(Utf8Error error) {
  // A set error_len means a bad sequence of that length. For example, 2 and 5 give "invalid utf-8
  // sequence of 2 bytes from index 5". Unset means the input ended inside a sequence.
  std::string text = error.error_len
                         ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len,
                                       error.valid_up_to)
                         : fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
  PackageError e(Kind::Utf8, std::move(text));
  e.utf8_ = error;
  return e;
}

PackageError PackageError::schema_enum(std::uint16_t value) {
  PackageError e(Kind::SchemaEnum, fmt::format("enumerant {} is not in the schema", value));
  e.enum_value_ = value;
  return e;
}

PackageError PackageError::invalid(std::string message) { return PackageError(Kind::Invalid, std::move(message)); }

std::optional<CapnpErrorKind> PackageError::capnp_kind() const {
  // Each accessor returns nullopt for any other kind, so one test checks both the kind and the
  // field.
  if (kind_ != Kind::Capnp) return std::nullopt;
  return capnp_kind_;
}

std::optional<std::error_code> PackageError::io_error() const {
  if (kind_ != Kind::Io) return std::nullopt;
  return io_;
}

std::optional<std::uint16_t> PackageError::schema_enum_value() const {
  if (kind_ != Kind::SchemaEnum) return std::nullopt;
  return enum_value_;
}

std::optional<std::uint64_t> PackageError::offset() const {
  if (kind_ != Kind::Capnp) return std::nullopt;
  return offset_;
}

const char* to_string(PackageError::Kind kind) {
  switch (kind) {
    case PackageError::Kind::Capnp: return "Capnp";
    case PackageError::Kind::Io: return "Io";
    case PackageError::Kind::Utf8: return "Utf8";
    case PackageError::Kind::SchemaEnum: return "SchemaEnum";
    case PackageError::Kind::Invalid: return "Invalid";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

const char* to_string(CapnpErrorKind kind) {
  switch (kind) {
    case CapnpErrorKind::Failed: return "Failed";
    case CapnpErrorKind::Overloaded: return "Overloaded";
    case CapnpErrorKind::Disconnected: return "Disconnected";
    case CapnpErrorKind::Unimplemented: return "Unimplemented";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, const PackageError& error) {
  os << to_string(error.kind()) << '(';
  switch (error.kind()) {
    // Only Invalid messages are quoted, as in Invalid("unknown tile 3").
    case PackageError::Kind::Invalid: os << '"' << error.message() << '"'; break;
    case PackageError::Kind::Capnp:
      // The dereference relies on every Capnp error having a capnp kind. With an offset the output
      // reads, for example, Capnp(Failed: text; at byte 12).
      os << to_string(*error.capnp_kind()) << ": " << error.message();
      if (auto at = error.offset()) os << "; at byte " << *at;
      break;
    case PackageError::Kind::SchemaEnum: os << *error.schema_enum_value(); break;
    case PackageError::Kind::Io:
    case PackageError::Kind::Utf8: os << error.message(); break;
  }
  return os << ')';
}

}  // namespace vorn_package
