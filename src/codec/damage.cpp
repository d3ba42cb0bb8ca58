// A damaged file in its user's words. Cap'n Proto describes what its reader
// found in terms of its own internals ("expected boundsCheck(segment, ptr,
// ...); Message contains out-of-bounds list pointer."); someone who handed
// a file to a tool needs to hear that the file is damaged, and how. The
// lower layer's text stays in PackageError::message() for a closer look.

#include <array>
#include <string_view>

#include <fmt/format.h>

#include <vorn_package/error.hpp>
#include <vorn_package/format.hpp>

namespace vorn_package {
namespace {

struct Damage {
  std::string_view found;  // in Cap'n Proto's description, or in our own
  std::string_view words;
};

// The first entry whose text the description holds decides.
constexpr std::array kDamages = {
    Damage{"out-of-bounds", "a pointer leads outside the message"},
    Damage{"Root location", "the message's root lies outside it"},
    Damage{"did not contain a root pointer", "the message has no root"},
    Damage{"non-list pointer where text", "a text field holds something other than a text"},
    Damage{"non-list pointer where data", "a data field holds something other than bytes"},
    Damage{"non-bytes where text", "a text field holds a list of wider elements"},
    Damage{"non-bytes where data", "a data field holds a list of wider elements"},
    Damage{"non-list pointer where list", "a list field holds something other than a list"},
    Damage{"non-struct pointer where struct", "a structure field holds something other than a structure"},
    Damage{"INLINE_COMPOSITE", "a list of structures is malformed"},
    Damage{"incompatible element type", "a list holds elements of another kind than the format has there"},
    Damage{"Expected a p", "a list holds elements of another kind than the format has there"},
    Damage{"bit list", "a list holds elements of another kind than the format has there"},
    Damage{"elements overran", "a list's elements overrun the list"},
    Damage{"not NUL-terminated", "a text is not terminated"},
    Damage{"too deeply-nested", "structures are nested too deeply, or in a cycle"},
    Damage{"far pointer", "a pointer to another segment leads nowhere"},
    Damage{"double-far", "a pointer to another segment leads nowhere"},
    Damage{"capability", "the message holds a capability, which the format never has"},
    Damage{"ends prematurely", "the message ends early"},
    // Our own framing checks, which already speak of the file: as they are.
    Damage{"segment table", ""},
    Damage{"too short for a message", ""},
};

}  // namespace

std::string describe(const PackageError& error) {
  const auto kind = error.capnp_kind();
  // Not a read's damage: a broken rule, a failed system call, exhausted
  // memory or an exceeded decode bound say what they are already.
  if (!kind || *kind == CapnpErrorKind::Overloaded) return error.message();
  const std::string_view description = error.message();
  std::string_view words;
  for (const Damage& d : kDamages) {
    if (description.find(d.found) != std::string_view::npos) {
      if (d.words.empty()) return error.message();
      words = d.words;
      break;
    }
  }
  if (words.empty()) {
    // Cap'n Proto's other complaints about a message it reads; anything
    // else (a writer's limit, say) is no damage of a file.
    if (!error.offset() && description.find("Message") == std::string_view::npos) return error.message();
    words = "the message is malformed";
  }
  if (auto at = error.offset()) return fmt::format("damaged file: {} (in the structure at byte {})", words, *at);
  return fmt::format("damaged file: {}", words);
}

}  // namespace vorn_package
