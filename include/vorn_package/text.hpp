// Texts from files (names, and the messages that quote them) as people see
// them: a name can hold anything a file's bytes can.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <vorn_package/export.hpp>

namespace vorn_package {

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0
// where none starts (a byte that is not UTF-8, an overlong form, a
// surrogate, past U+10FFFF, cut short).
[[nodiscard]] VORN_PACKAGE_EXPORT std::size_t utf8_sequence(std::string_view text, std::size_t i) noexcept;

// A text as one line on a terminal: control characters (C0, DEL and C1,
// which can clear the screen, set the window title or move the cursor, and
// the direction controls U+202A-U+202E and U+2066-U+2069, which reorder the
// rest of the line) as escapes (\n, \t, \x1b, \u009b, \u202e), bytes that
// are not UTF-8 as \xff, and a backslash doubled when anything was
// escaped, so what is shown reads back unambiguously. Plain texts are
// returned unchanged.
[[nodiscard]] VORN_PACKAGE_EXPORT std::string terminal_text(std::string_view text);

}  // namespace vorn_package
