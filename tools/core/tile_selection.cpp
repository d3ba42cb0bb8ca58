/*
 * Parses a list of numbers and ascending ranges into a selection, answers membership, and checks
 * the written numbers against a file's own. The constructor splits the text at commas and reads
 * each item as one number or as two around its first dash. It keeps the ranges for contains() and
 * every number written for require_in(). Any malformed item ends the command through refuse().
 */
#include "core/tile_selection.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/cli.hpp"

namespace cli {

namespace {

// "0-7" or "0, 4, 9": a file's tiles (or supersteps), short.
std::string tile_list(std::vector<std::uint32_t> tiles) {
  std::sort(tiles.begin(), tiles.end());
  if (tiles.empty()) return "none";
  // After sorting, the numbers form one run when the span equals the count: 3, 4, 5 gives 5 - 3 +
  // 1 == 3, shown as "3-5".
  if (tiles.back() - tiles.front() + 1 == tiles.size()) return fmt::format("{}-{}", tiles.front(), tiles.back());
  // A list that is not one run and longer than 8 shows its first 8 and the total count.
  if (tiles.size() > 8) return fmt::format("{}, ... {} in all", fmt::join(tiles.begin(), tiles.begin() + 8, ", "), tiles.size());
  return fmt::format("{}", fmt::join(tiles, ", "));
}

[[noreturn]] void refuse(Numbered what, const std::string& text, std::string_view why) {
  fail(kIoError, std::string(what.option), fmt::format("'{}' {}; write {} as 1,3,8-12", text, why, what.many));
}

// A number: decimal digits only (no sign, no spaces), at most 2^32 - 1.
std::uint32_t number(Numbered what, const std::string& text, std::string_view item) {
  if (item.empty()) refuse(what, text, "has an empty item (a separator at an end, or two in a row)");
  // Checking after each digit keeps v below 10 * (2^32 - 1) + 10, so 64 bits never overflow;
  // "4294967296" is refused at its last digit.
  std::uint64_t v = 0;
  for (char c : item) {
    if (c < '0' || c > '9') refuse(what, text, fmt::format("has '{}', which is no {} number", item, what.one));
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFull) refuse(what, text, fmt::format("has '{}', which is no {} number", item, what.one));
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

TileSelection::TileSelection(const std::string& text, Numbered what) : what_(what) {
  if (text.empty()) fail(kIoError, std::string(what.option), fmt::format("no {} given", what.many));
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // With no comma left, substr(0, npos) takes the whole rest as the last item.
    const std::string_view item = rest.substr(0, comma);
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      const std::uint32_t t = number(what, text, item);
      ranges_.emplace_back(t, t);
      named_.push_back(t);
    } else {
      // "3-" or "-3" leaves one side empty and is refused. In "1-2-3" the second side is "2-3",
      // whose '-' is no digit.
      const std::uint32_t a = number(what, text, item.substr(0, dash)), b = number(what, text, item.substr(dash + 1));
      if (a > b) refuse(what, text, fmt::format("has the range '{}', which does not ascend", item));
      ranges_.emplace_back(a, b);
      // Only a range's two ends go into named_, so require_in() checks those and not the numbers
      // between them.
      named_.push_back(a);
      named_.push_back(b);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

bool TileSelection::contains(std::uint32_t tile) const {
  // No ranges means no list was given, so every number is contained.
  if (ranges_.empty()) return true;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](auto r) { return tile >= r.first && tile <= r.second; });
}

void TileSelection::require_in(const std::vector<std::uint32_t>& present, const std::string& path) const {
  if (ranges_.empty()) return;
  std::vector<std::uint32_t> missing;
  // Each missing number is listed once, in the order it was written.
  for (std::uint32_t t : named_) {
    if (std::find(present.begin(), present.end(), t) == present.end() &&
        std::find(missing.begin(), missing.end(), t) == missing.end()) {
      missing.push_back(t);
    }
  }
  if (!missing.empty()) {
    fail(kIoError, std::string(what_.option),
         fmt::format("{} has no {} {} (its {}: {})", path, what_.one, fmt::join(missing, ", "), what_.many,
                     tile_list(present)));
  }
}

}  // namespace cli
