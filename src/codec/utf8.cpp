/*
 * Finds the first invalid UTF-8 sequence in a text. Runs of ASCII are skipped eight bytes at a
 * time. Any other byte is taken as a lead, and its range fixes both the sequence's length and the
 * range its second byte may take.
 */
#include "codec/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vorn_package::detail {

std::optional<Utf8Error> check_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII eight bytes at a time: the common case for names.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      if (chunk & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // `i` is still the lead's offset. The length counts the bytes up to the one that failed, so E2
    // 82 41 gives 2. It is empty when the text ends first.
    auto bad = [&](std::optional<std::uint8_t> len) { return Utf8Error{i, len}; };
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n) return bad(std::nullopt);
      if (!cont(s[i + 1])) return bad(1);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= n) return bad(std::nullopt);
      unsigned char c = s[i + 1];
      // After E0 the second byte must be A0..BF, else the form is overlong. After ED it must be
      // 80..9F, else it is a surrogate: ED A0 80 would be U+D800 and fails with length 1.
      bool ok = b == 0xE0 ? (c >= 0xA0 && c <= 0xBF) : b == 0xED ? (c >= 0x80 && c <= 0x9F) : cont(c);
      if (!ok) return bad(1);
      if (i + 2 >= n) return bad(std::nullopt);
      if (!cont(s[i + 2])) return bad(2);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= n) return bad(std::nullopt);
      unsigned char c = s[i + 1];
      // F0 90..BF refuses overlong forms, and F4 80..8F refuses code points past U+10FFFF.
      bool ok = b == 0xF0 ? (c >= 0x90 && c <= 0xBF) : b == 0xF4 ? (c >= 0x80 && c <= 0x8F) : cont(c);
      if (!ok) return bad(1);
      if (i + 2 >= n) return bad(std::nullopt);
      if (!cont(s[i + 2])) return bad(2);
      if (i + 3 >= n) return bad(std::nullopt);
      if (!cont(s[i + 3])) return bad(3);
      i += 4;
    } else {
      // Continuation bytes, C0, C1 and F5..FF start no sequence.
      return bad(1);
    }
  }
  return std::nullopt;
}

}  // namespace vorn_package::detail
