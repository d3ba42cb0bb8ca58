#include "cli.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

namespace cli {

void fail(int status, std::string what, std::string detail) {
  throw CommandError{status, std::move(what), std::move(detail)};
}

void fail(std::string what, const PackageError& error) {
  fail(error.kind() == PackageError::Kind::Io ? kIoError : kInvalid, std::move(what), error.message());
}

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
  for (char c : text) {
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
  return out;
}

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
    if (used != s.size() || s.empty() || v > 0xFFFFFFFFull) fail(kIoError, "--tiles", fmt::format("bad tile number '{}'", s));
    return static_cast<std::uint32_t>(v);
  };
  while (std::getline(in, item, ',')) {
    auto dash = item.find('-');
    if (dash == std::string::npos) {
      std::uint32_t t = number(item);
      ranges_.emplace_back(t, t);
    } else {
      std::uint32_t a = number(item.substr(0, dash)), b = number(item.substr(dash + 1));
      if (a > b) fail(kIoError, "--tiles", fmt::format("empty range '{}'", item));
      ranges_.emplace_back(a, b);
    }
  }
  if (ranges_.empty()) fail(kIoError, "--tiles", "no tiles given");
}

bool TileSelection::contains(std::uint32_t tile) const {
  if (ranges_.empty()) return true;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](auto r) { return tile >= r.first && tile <= r.second; });
}

}  // namespace cli
