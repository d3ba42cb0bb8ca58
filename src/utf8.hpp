// The standard UTF-8 check of every text the readers decode or a view opens.
#pragma once

#include <optional>
#include <string_view>

#include <vorn_package/error.hpp>

namespace vorn_package::detail {

// The error of the first invalid sequence, if any: the text is valid up to
// `valid_up_to` bytes; `error_len` is the length of the invalid sequence
// there, or empty when the text ends in the middle of a sequence.
std::optional<Utf8Error> check_utf8(std::string_view text) noexcept;

}  // namespace vorn_package::detail
