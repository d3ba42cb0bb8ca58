// timeline: an SVG Gantt chart of a profile report, one row per tile (the
// picture is pictures/timeline.cpp's).

#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/cli.hpp"
#include "core/inputs.hpp"
#include "core/output.hpp"
#include "pictures/timeline.hpp"

namespace cli {
namespace {

// The whole SVG is built in memory before the output is opened, then written and committed. The
// summary line is skipped for "-", where standard output holds the SVG itself.
int timeline(const std::string& path, const std::string& out_path) {
  auto opened = open_report(path);
  const TimelinePicture picture = timeline_svg(opened->view, path);
  Output out(out_path);
  out.write(picture.svg);
  out.commit();
  if (out_path != "-") fmt::print("{}: {} tiles over {:.3f} µs\n", display(out_path), picture.tiles, picture.span_us);
  return 0;
}


}  // namespace

// The shared Options outlive this call, because the returned lambda reads them after parsing.
Command add_timeline(CLI::App& command) {
  struct Options {
    std::string report, out;
  };
  auto o = std::make_shared<Options>();
  command.add_option("REPORT", o->report)->required();
  command.add_option("-o,--output", o->out, "SVG file")->required();
  command.footer(
      "A Gantt chart of the run as SVG, one row per tile.");
  return {&command, [o] { return timeline(o->report, o->out); }};
}

}  // namespace cli
