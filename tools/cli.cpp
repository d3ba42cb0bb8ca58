/*
 * Shared helpers of the command-line tool. Every failure goes through fail, which throws a
 * CommandError carrying an exit status, a subject and a detail. A process-wide verbose flag, set
 * by set_verbose, decides whether package errors also carry the reader's own message. extent_of
 * and timed_samples derive a tile's load span and its samples' placed times. TileSelection parses
 * a --tiles list into inclusive ranges and checks them against the tiles a file holds.
 */
#include "cli.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace cli {

void fail(int status, std::string what, std::string detail) {
  throw CommandError{status, std::move(what), std::move(detail)};
}

namespace {
bool g_verbose = false;
}

void set_verbose(bool verbose) { g_verbose = verbose; }
bool verbose() { return g_verbose; }

// A reader error of the Io kind ends the command with status 2 (kIoError); every other kind ends
// it with 1 (kInvalid).
void fail(std::string what, const PackageError& error) {
  std::string detail = describe(error);
  // The reader's own words for whoever looks closer.
  if (g_verbose && detail != error.message()) detail += fmt::format(" [{}]", error.message());
  fail(error.kind() == PackageError::Kind::Io ? kIoError : kInvalid, std::move(what), std::move(detail));
}

// With no segments the extent stays at its defaults and is not loadable. Otherwise the base is the
// lowest segment address, and the image size is the farthest segment end past that base. For
// example, segments at 0x1000 (0x200 bytes) and 0x1800 (0x100 bytes) give a base of 0x1000 and
// 0x900 bytes.
TileExtent extent_of(const TileView& tile) {
  TileExtent e;
  auto segments = tile.segments();
  if (segments.empty()) return e;
  e.loadable = true;
  e.load_base = UINT32_MAX;
  for (SegmentView s : segments) e.load_base = std::min(e.load_base, s.address());
  for (SegmentView s : segments) {
    e.image_bytes = std::max<std::uint64_t>(e.image_bytes, std::uint64_t{s.address() - e.load_base} + s.memory_size());
  }
  return e;
}

// Samples are placed in the order the tile holds them, so the timeline's state carries over from
// one sample to the next. Each sample's end is the line's position right after it is placed.
std::vector<TimedSample> timed_samples(const TileProfileView& tile) {
  auto samples = tile.samples();
  std::vector<TimedSample> out;
  out.reserve(samples.size());
  SampleTimeline line;
  for (CycleSampleView s : samples) {
    const std::uint64_t start = line.place(s.start_cycle(), s.end_cycle());
    out.push_back(TimedSample{s, start, line.now()});
  }
  return out;
}

namespace {

// "0-7" or "0, 4, 9": a file's tiles, short.
std::string tile_list(std::vector<std::uint32_t> tiles) {
  std::sort(tiles.begin(), tiles.end());
  if (tiles.empty()) return "none";
  // A gapless run prints as a range. For tiles 3, 4, 5, back − front + 1 = 3 equals the size, so
  // the result is "3-5". Otherwise up to 8 tiles are listed in full; a longer list shows its first
  // 8 and the count.
  if (tiles.back() - tiles.front() + 1 == tiles.size()) return fmt::format("{}-{}", tiles.front(), tiles.back());
  if (tiles.size() > 8) return fmt::format("{}, ... {} in all", fmt::join(tiles.begin(), tiles.begin() + 8, ", "), tiles.size());
  return fmt::format("{}", fmt::join(tiles, ", "));
}

}  // namespace

// Each comma-separated item is either one tile or an inclusive "a-b" range. Single tiles are also
// kept apart, so require_in can name the ones a file lacks.
TileSelection::TileSelection(const std::string& text) {
  std::stringstream in(text);
  std::string item;
  auto number = [&](const std::string& s) -> std::uint32_t {
    std::size_t used = 0;
    unsigned long long v = 0;
    try {
      v = std::stoull(s, &used, 10);
    } catch (...) {
      used = 0;
    }
    // Rejects trailing characters ("3x"), empty parts (as in "4-" or ",,") and values above 32
    // bits. An exception from stoull lands here too, because used is reset to 0.
    if (used != s.size() || s.empty() || v > 0xFFFFFFFFull) fail(kIoError, "--tiles", fmt::format("bad tile number '{}'", s));
    return static_cast<std::uint32_t>(v);
  };
  while (std::getline(in, item, ',')) {
    auto dash = item.find('-');
    if (dash == std::string::npos) {
      std::uint32_t t = number(item);
      ranges_.emplace_back(t, t);
      singles_.push_back(t);
    } else {
      std::uint32_t a = number(item.substr(0, dash)), b = number(item.substr(dash + 1));
      if (a > b) fail(kIoError, "--tiles", fmt::format("empty range '{}'", item));
      ranges_.emplace_back(a, b);
    }
  }
  if (ranges_.empty()) fail(kIoError, "--tiles", "no tiles given");
}

bool TileSelection::contains(std::uint32_t tile) const {
  // With no ranges, every tile counts as selected.
  if (ranges_.empty()) return true;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](auto r) { return tile >= r.first && tile <= r.second; });
}

// Only single tiles must exist in the file. A range only needs to overlap the file's tiles, so
// "0-63" passes on an 8-tile file, as long as some tile falls inside it.
void TileSelection::require_in(const std::vector<std::uint32_t>& present, const std::string& path) const {
  if (ranges_.empty()) return;
  std::vector<std::uint32_t> missing;
  for (std::uint32_t t : singles_) {
    if (std::find(present.begin(), present.end(), t) == present.end()) missing.push_back(t);
  }
  if (!missing.empty()) {
    fail(kIoError, "--tiles",
         fmt::format("{} has no tile {} (its tiles: {})", path, fmt::join(missing, ", "), tile_list(present)));
  }
  if (std::none_of(present.begin(), present.end(), [&](std::uint32_t t) { return contains(t); })) {
    fail(kIoError, "--tiles", fmt::format("none of {}'s tiles is selected (its tiles: {})", path, tile_list(present)));
  }
}

void require_clock(const ProfileReportView& report, const std::string& path) {
  if (report.clock_hz() == 0) fail(kInvalid, path, "the report's clock frequency is 0 Hz; times cannot be computed");
}

}  // namespace cli
