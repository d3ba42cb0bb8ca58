/*
 * Turns a command's failure into a thrown CommandError carrying an exit status, a subject and a
 * detail. It keeps the process-wide -v flag read by note(). A PackageError maps to kIoError for
 * I/O and kInvalid otherwise.
 */
#include "core/cli.hpp"

#include <fmt/format.h>

namespace cli {

void fail(int status, std::string what, std::string detail) {
  throw CommandError{status, std::move(what), std::move(detail)};
}

namespace {
bool g_verbose = false;
}

void set_verbose(bool verbose) { g_verbose = verbose; }
bool verbose() { return g_verbose; }

void fail(std::string what, const PackageError& error) {
  std::string detail = describe(error);
  // The reader's own words for whoever looks closer.
  if (g_verbose && detail != error.message()) detail += fmt::format(" [{}]", error.message());
  fail(error.kind() == PackageError::Kind::Io ? kIoError : kInvalid, std::move(what), std::move(detail));
}

}  // namespace cli
