/*
 * Holds the out-of-line parts of Budget: the constructor, which derives the limit from the
 * read-budget constants, and the two throwing reporters. Keeping those here leaves the inline
 * charge and zero_sized checks free of formatting code.
 */
#include "codec/budget.hpp"

#include <cstdint>

#include <fmt/format.h>

#include <vorn_package/format.hpp>

#include "base/errors.hpp"

namespace vorn_package::detail {

namespace {
// What the decoder itself may need besides the records it builds.
constexpr std::size_t kDecoderReserve = std::size_t{2} << 20;
// Records may use the slack minus what the decoder keeps for itself.
constexpr std::size_t kRecordSlack = kReadBudgetSlack - kDecoderReserve;
}  // namespace

// input_words_ rounds down, so a partial trailing word allows no zero-sized element. The limit
// saturates at SIZE_MAX instead of overflowing.
Budget::Budget(std::size_t input_bytes)
    : input_words_(input_bytes / 8),
      limit_(input_bytes > (SIZE_MAX - kRecordSlack) / kReadBudgetFactor ? SIZE_MAX
                                                                          : input_bytes * kReadBudgetFactor + kRecordSlack),
      remaining_(limit_) {}

// Reports the refused count against the message's word count, which is the most zero-sized
// elements it may hold.
void Budget::zero_sized_exceeded(std::size_t count) const {
  raise(PackageError::capnp(
      CapnpErrorKind::Overloaded,
      fmt::format("decode limit exceeded: a list of {} elements of zero size in a message of {} words", count,
                  input_words_)));
}

// Overloaded errors are passed through unchanged by describe(), so this message names the bound in
// full.
void Budget::exceeded(std::size_t bytes) const {
  raise(PackageError::capnp(
      CapnpErrorKind::Overloaded,
      fmt::format("decode limit exceeded: the message would decode into more than {} bytes of records "
                  "(bound: {} x its input + {} MiB; {} more bytes requested with {} left); a message whose "
                  "pointers share objects is refused",
                  limit_, kReadBudgetFactor, kReadBudgetSlack >> 20, bytes, remaining_)));
}

}  // namespace vorn_package::detail
