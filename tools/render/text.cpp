/*
 * Escapes and shortens the tool's text for each place it goes: JSON string literals, XML text for
 * the SVG and HTML output, width-limited cells, and base64 data URLs. xml_escape and shorten step
 * through the text one UTF-8 sequence at a time with vorn_package::utf8_sequence. They treat a
 * result of 0 as one stray byte, so neither of them splits a multi-byte character.
 */
#include "render/text.hpp"

#include <fmt/format.h>
#include <kj/encoding.h>

#include <vorn_package/text.hpp>

namespace cli {

std::string hex(std::uint64_t v) { return fmt::format("0x{:x}", v); }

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
  // i moves by whole sequences, and only single-byte characters are checked for escaping, since
  // every byte of a longer UTF-8 sequence is 0x80 or above.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = vorn_package::utf8_sequence(text, i);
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

// Example: "abcdef" with characters 4: the first loop stops at byte 4 with bytes left, so the
// second keeps three characters and the result is "abc…", four in all; a text of exactly four
// characters comes back whole.
std::string shorten(std::string_view text, std::size_t characters) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < characters) {
    const std::size_t n = vorn_package::utf8_sequence(text, i);
    i += n ? n : 1;
    ++count;
  }
  if (i >= text.size()) return std::string(text);
  // The room for the ellipsis comes off the end, whole characters only.
  std::size_t cut = 0, kept = 0;
  for (std::size_t j = 0; kept + 1 < characters && j < text.size(); ++kept) {
    const std::size_t n = vorn_package::utf8_sequence(text, j);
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
