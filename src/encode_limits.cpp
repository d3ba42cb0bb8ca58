/*
 * Refuses what Cap'n Proto cannot encode by throwing a Failure that carries a Cap'n Proto error,
 * before a writer builds anything. step() applies the text and list checks to a profile step, its
 * metadata and its exchange activities.
 */
#include "encode_limits.hpp"

#include <fmt/format.h>

#include "guard.hpp"

namespace vorn_package::detail {

namespace {
// Cap'n Proto counts list elements, and the words of a composite list, in
// 29 bits.
constexpr std::size_t kMaxListElements = (std::size_t{1} << 29) - 1;

[[noreturn]] void too_large(std::string message) {
  throw Failure{PackageError::capnp(CapnpErrorKind::Failed, std::move(message))};
}
}  // namespace

void EncodeLimits::list(std::size_t count, std::size_t words, const char* what) {
  if (count > kMaxListElements) {
    too_large(fmt::format("cannot encode {}: {} elements exceed the list limit of {}", what, count, kMaxListElements));
  }
  // The words of a structure list count too. For example, 2^28 entries of two words pass the
  // element count but make 2^29 words, one past the limit.
  if (words != 0 && count * words > kMaxListElements) {
    too_large(fmt::format("cannot encode {}: {} elements of {} words exceed the list limit of {} words", what, count,
                          words, kMaxListElements));
  }
}

void EncodeLimits::blob(std::size_t bytes, const char* what) {
  if (bytes > kMaxListElements) {
    too_large(fmt::format("cannot encode {}: {} bytes exceed the blob limit of {}", what, bytes, kMaxListElements));
  }
}

void EncodeLimits::text(const std::string& text, const char* what) {
  // The terminating NUL counts against the limit.
  if (text.size() >= kMaxListElements) {
    too_large(fmt::format("cannot encode {}: {} bytes exceed the text limit of {}", what, text.size(),
                          kMaxListElements - 1));
  }
}

void EncodeLimits::step(const ProfileStep& step) {
  text(step.operation, "a step operation");
  text(step.kernel, "a step kernel");
  // Metadata entries and exchange activities are each counted as structures of two words.
  list(step.metadata.size(), 2, "step metadata");
  for (const ProfileMetadata& m : step.metadata) {
    text(m.name, "a metadata name");
    text(m.value, "a metadata value");
  }
  list(step.exchange_activities.size(), 2, "step exchange activities");
}

}  // namespace vorn_package::detail
