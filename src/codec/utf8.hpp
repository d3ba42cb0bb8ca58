// The standard UTF-8 check of every text the readers decode or a view opens.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <vorn_package/error.hpp>

namespace vorn_package::detail {

// The error of the first invalid sequence, if any: the text is valid up to
// `valid_up_to` bytes; `error_len` is the length of the invalid sequence
// there, or empty when the text ends in the middle of a sequence.
std::optional<Utf8Error> check_utf8(std::string_view text) noexcept;

// True when no byte has its top bit set: the common case for names, which
// then need no further check. Eight bytes at a time, inline.
[[gnu::always_inline]] inline bool is_ascii(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t bits = 0;
  if (n >= 8) {
    std::uint64_t word;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, 8);
      bits |= word;
    }
    std::memcpy(&word, p + n - 8, 8);  // the tail, overlapping
    bits |= word;
  } else {
    for (std::size_t i = 0; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
  }
  return (bits & 0x8080808080808080ull) == 0;
}

// The same for a text read from a message, whose bytes start a word and are
// followed by a NUL and padding to the word's end: a short text is checked
// with one load, its padding masked off.
[[gnu::always_inline]] inline bool is_ascii_text(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (n == 0 || n >= 8) return is_ascii(text);
  std::uint64_t word;
  std::memcpy(&word, text.data(), 8);
  return (word & 0x8080808080808080ull & (~std::uint64_t{0} >> (64 - 8 * n))) == 0;
}

}  // namespace vorn_package::detail
