// trace: a profile report as a trace, one track per tile, each step a slice
// with its exchange activities nested in it. Two formats: Perfetto's native
// protobuf trace (.pftrace, .perfetto-trace), which opens at device scale,
// and Chrome's trace event JSON (anything else), which every viewer reads;
// a further .gz compresses either.

#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/inputs.hpp"
#include "core/output.hpp"
#include "traces/trace.hpp"

namespace cli {
namespace {

TraceFormat format_of(const std::string& path, const std::string& format) {
  if (format == "perfetto") return TraceFormat::Perfetto;
  if (format == "json") return TraceFormat::Json;
  std::string_view name = path;
  if (name.ends_with(".gz")) name.remove_suffix(3);
  return name.ends_with(".pftrace") || name.ends_with(".perfetto-trace") ? TraceFormat::Perfetto : TraceFormat::Json;
}

// A ByteSink over a file the tool writes.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(Output& out) : out_(out) {}
  void write(std::string_view bytes) override { out_.write(bytes); }

 private:
  Output& out_;
};

int trace(const std::string& path, const std::string& out_path, const std::string& tiles, const std::string& format) {
  auto opened = open_report(path);
  const TraceSource source{opened->view, tiles.empty() ? TileSelection() : TileSelection(tiles)};
  check_traceable(source, path);
  Output out(out_path);
  FileSink sink(out);
  const std::size_t slices = format_of(out_path, format) == TraceFormat::Perfetto ? write_perfetto_trace(source, sink)
                                                                                   : write_json_trace(source, sink);
  out.commit();
  if (out_path != "-") fmt::print("{}: {} slices\n", out_path, slices);
  return 0;
}

}  // namespace

Command add_trace(CLI::App& tool) {
  struct Options {
    std::string report, out, tiles, format;
  };
  auto o = std::make_shared<Options>();
  auto* command = tool.add_subcommand("trace", "A trace for Perfetto (.pftrace) or any trace viewer (JSON)");
  command->add_option("REPORT", o->report)->required();
  command->add_option("-o,--output", o->out,
                      "trace.pftrace or trace.perfetto-trace for Perfetto's protobuf format, any other name for "
                      "JSON; a further .gz compresses")
      ->required();
  command->add_option("--tiles", o->tiles, "Tiles to include, e.g. 0,4,10-19");
  command->add_option("--format", o->format, "perfetto or json, whatever the file name says")
      ->check(CLI::IsMember({"perfetto", "json"}));
  return {command, [o] { return trace(o->report, o->out, o->tiles, o->format); }};
}

}  // namespace cli
