/*
 * Sets how many bytes of records a message may decode into, from its input size. When a request
 * goes past that bound, or a list of zero-size elements is refused, it throws an Overloaded Cap'n
 * Proto failure describing the message.
 */
#include "budget.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "guard.hpp"

namespace vorn_package::detail {

namespace {
constexpr std::size_t kBudgetSlack = std::size_t{14} << 20;  // 16 MiB less 2 for the decoder itself
constexpr std::size_t kBudgetFactor = 8;
}  // namespace

// For 1000 input bytes this gives 125 words and a limit of 8000 bytes plus 14 MiB. An input large
// enough that 8 times it plus the slack would overflow size_t gets SIZE_MAX instead.
Budget::Budget(std::size_t input_bytes)
    : input_words_(input_bytes / 8),
      limit_(input_bytes > (SIZE_MAX - kBudgetSlack) / kBudgetFactor ? SIZE_MAX
                                                                      : input_bytes * kBudgetFactor + kBudgetSlack),
      remaining_(limit_) {}

void Budget::zero_sized_exceeded(std::size_t count) const {
  throw Failure{PackageError::capnp(
      CapnpErrorKind::Overloaded,
      fmt::format("decode limit exceeded: a list of {} elements of zero size in a message of {} words", count,
                  input_words_))};
}

void Budget::exceeded(std::size_t bytes) const {
  throw Failure{PackageError::capnp(
      CapnpErrorKind::Overloaded,
      fmt::format("decode limit exceeded: the message would decode into more than {} bytes of records "
                  "(bound: 8 x its input + 16 MiB; {} more bytes requested with {} left); a message whose "
                  "pointers share objects is refused",
                  limit_, bytes, remaining_))};
}

}  // namespace vorn_package::detail
