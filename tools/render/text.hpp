// Text the tool writes, escaped as each destination needs: a terminal, a
// JSON string, XML (the SVG pictures and the HTML page), a data URL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>


namespace cli {

// "0x1f".
std::string hex(std::uint64_t v);
// JSON string literal, quotes included.
std::string json_string(std::string_view text);
// XML text with &, <, > and quotes escaped; what no XML document may hold
// (control characters, bytes that are not UTF-8, U+FFFE and U+FFFF) as a
// space or U+FFFD, so that any name makes a well-formed document.
std::string xml_escape(std::string_view text);
// At most `characters` characters (code points): cut between characters
// and ended with an ellipsis when longer, so that the cut never splits one.
std::string shorten(std::string_view text, std::size_t characters);
// "data:MIME;base64,...": a picture embedded in an SVG or a page.
std::string data_url(std::string_view mime, std::span<const std::uint8_t> bytes);

}  // namespace cli
