// Texts from files as a terminal shows them (see text.hpp).

#include <vorn_package/text.hpp>

#include <fmt/format.h>

namespace vorn_package {

// Gives the length of the well-formed UTF-8 sequence starting at text[i], or 0 when none starts
// there; i must be below text.size(). Bytes 80 to C1 and F5 to FF never lead, and a sequence cut
// off by the end of the text gives 0: C3 A9 gives 2, a lone C3 at the end gives 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
  }
  const auto c1 = static_cast<unsigned char>(n > 1 ? text[i + 1] : 0);
  if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f) || (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 > 0x8f)) {
    return 0;  // overlong, a surrogate, or past U+10FFFF
  }
  return n;
}

namespace {

// n comes from utf8_sequence, so every byte read here lies inside the text.
bool is_control(std::string_view text, std::size_t i, std::size_t n) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (n == 1) return c < 0x20 || c == 0x7f;
  if (n == 2) return c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;  // C1, U+0080 to U+009F
  // The direction controls, which reorder what follows them on the line:
  // U+202A to U+202E (E2 80 AA..AE) and U+2066 to U+2069 (E2 81 A6..A9).
  if (n != 3 || c != 0xe2) return false;
  const auto c1 = static_cast<unsigned char>(text[i + 1]), c2 = static_cast<unsigned char>(text[i + 2]);
  return (c1 == 0x80 && c2 >= 0xaa && c2 <= 0xae) || (c1 == 0x81 && c2 >= 0xa6 && c2 <= 0xa9);
}

// A first pass, so that a text with nothing to escape is copied as it stands.
bool needs_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0 || is_control(text, i, n)) return true;
    i += n;
  }
  return false;
}

}  // namespace

std::string terminal_text(std::string_view text) {
  if (!needs_escape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) {  // not UTF-8: the byte
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (!is_control(text, i, n)) {
      out.append(text.substr(i, n));
      // Doubled so that a backslash from the text cannot be mistaken for one of the escapes
      // written here.
      if (c == '\\') out.push_back('\\');
      i += n;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (n == 1) {
          out += fmt::format("\\x{:02x}", c);
        } else if (n == 2) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
        } else {
          const unsigned code = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3fu) << 6) |
                                (static_cast<unsigned char>(text[i + 2]) & 0x3fu);
          out += fmt::format("\\u{:04x}", code);
        }
    }
    i += n;
  }
  return out;
}

}  // namespace vorn_package
