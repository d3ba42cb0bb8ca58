#include "render/text.hpp"

#include <fmt/format.h>
#include <kj/encoding.h>

namespace cli {

std::string hex(std::uint64_t v) { return fmt::format("0x{:x}", v); }

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t sequence(std::string_view text, std::size_t i) {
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

bool needs_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence(text, i);
    if (n == 0 || is_control(text, i, n)) return true;
    i += n;
  }
  return false;
}

}  // namespace

std::string display(std::string_view text) {
  if (!needs_escape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = sequence(text, i);
    if (n == 0) {  // not UTF-8: the byte
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (!is_control(text, i, n)) {
      out.append(text.substr(i, n));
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

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence(text, i);
    if (n == 0) {
      out += "\uFFFD";  // a byte that is not UTF-8 (a path may hold one): no XML character
      ++i;
      continue;
    }
    const char c = text[i];
    if (n == 3 && text.substr(i, 2) == "\xEF\xBF" && static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
      out += "\uFFFD";  // U+FFFE and U+FFFF are no XML characters
    } else if (n > 1) {
      out.append(text.substr(i, n));
    } else {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
          // Control characters are not allowed in XML 1.0 text.
          if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
            out.push_back(' ');
          } else {
            out.push_back(c);
          }
      }
    }
    i += n;
  }
  return out;
}

std::string shorten(std::string_view text, std::size_t characters) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < characters) {
    const std::size_t n = sequence(text, i);
    i += n ? n : 1;
    ++count;
  }
  if (i >= text.size()) return std::string(text);
  // The room for the ellipsis comes off the end, whole characters only.
  std::size_t cut = 0, kept = 0;
  for (std::size_t j = 0; kept + 1 < characters && j < text.size(); ++kept) {
    const std::size_t n = sequence(text, j);
    j += n ? n : 1;
    cut = j;
  }
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string data_url(std::string_view mime, std::span<const std::uint8_t> bytes) {
  kj::String base64 = kj::encodeBase64(kj::arrayPtr(bytes.data(), bytes.size()));
  return fmt::format("data:{};base64,{}", mime, base64.cStr());
}

}  // namespace cli
