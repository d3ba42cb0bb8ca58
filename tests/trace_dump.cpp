// trace_dump FILE: a Perfetto trace (gzipped or not) followed as the trace
// processor follows it, printed as one JSON document: the tracks in display
// order with their slices. Exit status 1, with the reason, on a trace the
// trace processor would reject.
#include <zlib.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "perfetto_follow.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trace_dump FILE\n");
    return 2;
  }
  gzFile file = gzopen(argv[1], "rb");  // reads plain files as they are
  if (!file) return 2;
  std::string bytes;
  char buffer[1 << 16];
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  gzclose(file);
  try {
    const perfetto_follow::Followed followed = perfetto_follow::follow(bytes);
    nlohmann::ordered_json tracks = nlohmann::ordered_json::array();
    for (const auto& [track, level] : perfetto_follow::display_order(followed)) {
      nlohmann::ordered_json slices = nlohmann::ordered_json::array();
      for (const auto& s : track->slices) {
        nlohmann::ordered_json args = nlohmann::ordered_json::object();
        for (const auto& [name, value] : s.args) args[name] = value;
        slices.push_back({{"name", s.name}, {"cat", s.category}, {"begin_ns", s.begin_ns}, {"end_ns", s.end_ns},
                          {"depth", s.depth}, {"args", args}});
      }
      tracks.push_back({{"name", track->name}, {"level", level}, {"description", track->description},
                        {"slices", slices}});
    }
    std::cout << nlohmann::ordered_json{{"packets", followed.packets}, {"sequences", followed.sequences},
                                        {"tracks", tracks}}
                     .dump()
              << '\n';
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trace_dump: %s\n", e.what());
    return 1;
  }
  return 0;
}
