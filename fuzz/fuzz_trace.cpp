// Any report the reader accepts, traced in both formats: the Perfetto trace
// must follow cleanly as the trace processor follows it, and show what a
// viewer of the JSON trace sees: the same tracks in tile order, and on each
// the same slices (names, categories, nesting, arguments) at the same times.
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include <vorn_package/vorn_package.hpp>

#include "perfetto_follow.hpp"
#include "traces/trace.hpp"

namespace {

using namespace vorn_package;

[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "fuzz_trace: %s\n", what);
  std::abort();
}

struct JsonSlice {
  std::string name, category;
  double begin_us = 0, end_us = 0;
  std::size_t depth = 0;
  nlohmann::json args;
};

// The JSON trace as a viewer reads it: begin/end pairs matched on a stack
// per thread, numbers parsed as doubles.
std::map<std::uint64_t, std::vector<JsonSlice>> json_slices(const std::string& text) {
  const nlohmann::json trace = nlohmann::json::parse(text);  // throws: caught as a disagreement
  std::map<std::uint64_t, std::vector<JsonSlice>> slices;
  std::map<std::uint64_t, std::vector<std::size_t>> open;
  for (const auto& e : trace.at("traceEvents")) {
    const std::string ph = e.at("ph");
    if (ph == "M") continue;
    const std::uint64_t tid = e.at("tid");
    auto& track = slices[tid];
    auto& stack = open[tid];
    if (ph == "B") {
      stack.push_back(track.size());
      track.push_back(JsonSlice{e.at("name"), e.at("cat"), e.at("ts"), 0, stack.size() - 1, e.at("args")});
    } else if (ph == "E") {
      if (stack.empty()) disagree("JSON end without a begin");
      JsonSlice& s = track[stack.back()];
      stack.pop_back();
      s.end_us = e.at("ts");
      if (s.end_us < s.begin_us) disagree("JSON slice ends before it begins");
    } else {
      disagree("unexpected JSON event");
    }
  }
  for (const auto& [tid, stack] : open) {
    if (!stack.empty()) disagree("JSON slice still open");
  }
  return slices;
}

// A JSON stamp in µs against nanoseconds: the JSON text is exact to the
// picosecond, but a viewer reads it as a double.
bool same_time(double us, std::uint64_t ns) {
  const double expected = static_cast<double>(ns);
  return std::fabs(us * 1000.0 - expected) <= 1.0 + std::ldexp(expected, -48);
}

std::string text_of(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto view = ProfileReportView::open(std::span<const std::uint8_t>(data, size));
  if (!view) return 0;
  const cli::TraceSource source{*view, cli::TileSelection()};
  try {
    cli::check_traceable(source, "report");
  } catch (const cli::CommandError&) {
    return 0;  // no clock, or a run longer than a trace can show: refused by both
  }
  cli::StringSink json, perfetto;
  const std::size_t json_count = cli::write_json_trace(source, json);
  const std::size_t perfetto_count = cli::write_perfetto_trace(source, perfetto);
  if (json_count != perfetto_count) disagree("slice counts differ");

  perfetto_follow::Followed followed;
  try {
    followed = perfetto_follow::follow(perfetto.text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_trace: the Perfetto trace does not follow: %s\n", e.what());
    std::abort();
  }
  std::map<std::uint64_t, std::vector<JsonSlice>> viewed;
  try {
    viewed = json_slices(json.text);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "fuzz_trace: the JSON trace does not parse: %s\n", e.what());
    std::abort();
  }

  // Tracks: the device, then the tiles in number order (under groups of 64
  // when there are more).
  std::vector<std::uint32_t> tiles;
  for (TileProfileView t : view->tiles()) tiles.push_back(t.physical_tile());
  const auto order = perfetto_follow::display_order(followed);
  if (order.empty() || order.front().first->name != "vorn21 device") disagree("no device track");
  std::vector<const perfetto_follow::Track*> tile_tracks;
  for (const auto& [track, level] : order) {
    if (track->name.starts_with("tile ")) tile_tracks.push_back(track);
  }
  std::vector<std::uint32_t> sorted = tiles;
  std::stable_sort(sorted.begin(), sorted.end());
  if (tile_tracks.size() != sorted.size()) disagree("one track per tile");
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (tile_tracks[i]->name != "tile " + std::to_string(sorted[i])) disagree("tile tracks out of order");
  }
  // A viewer of the JSON trace merges tiles of one number into one thread;
  // the slices are compared where each number is one tile.
  if (std::set<std::uint32_t>(tiles.begin(), tiles.end()).size() != tiles.size()) return 0;
  for (const perfetto_follow::Track* track : tile_tracks) {
    const std::uint64_t tile = std::stoull(track->name.substr(5));
    const std::vector<JsonSlice>& expected = viewed[tile];
    if (expected.size() != track->slices.size()) disagree("slice counts of a tile differ");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const JsonSlice& j = expected[i];
      const perfetto_follow::Slice& p = track->slices[i];
      if (j.name != p.name || j.category != p.category || j.depth != p.depth) disagree("slices differ");
      if (!same_time(j.begin_us, p.begin_ns) || !same_time(j.end_us, p.end_ns)) disagree("times differ");
      // The same arguments, read as a viewer reads them (of two with one
      // name, the last); the JSON's operation is the Perfetto slice's name
      // where the step has one.
      std::map<std::string, std::string> args;
      for (const auto& [name, value] : p.args) args[name] = value;
      for (const auto& [name, value] : j.args.items()) {
        auto it = args.find(name);
        if (it == args.end()) {
          if (name != "operation" || value.get<std::string>() != p.name) disagree("an argument is missing");
          continue;
        }
        if (it->second != text_of(value)) disagree("arguments differ");
        args.erase(it);
      }
      if (!args.empty()) disagree("an argument too many");
    }
  }
  return 0;
}
