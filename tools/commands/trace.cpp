// trace: a profile report as a trace, one track per tile, each step a slice
// with its exchange activities nested in it. Two formats: Perfetto's native
// protobuf trace (.pftrace, .perfetto-trace), which opens at device scale,
// and Chrome's trace event JSON (anything else), which every viewer reads;
// a further .gz compresses either.

#include <memory>
#include <optional>
#include <set>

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

// SIZE: bytes, or a number with K, M or G (of 1024s).
std::uint64_t parse_budget(const std::string& text) {
  std::uint64_t value = 0, unit = 1;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, text[digits] - '0', &value)) {
      digits = 0;
      break;
    }
    ++digits;
  }
  const std::string_view suffix = std::string_view(text).substr(digits);
  if (suffix == "K" || suffix == "k") unit = std::uint64_t{1} << 10;
  else if (suffix == "M" || suffix == "m") unit = std::uint64_t{1} << 20;
  else if (suffix == "G" || suffix == "g") unit = std::uint64_t{1} << 30;
  else if (!suffix.empty()) digits = 0;
  std::uint64_t bytes = 0;
  if (digits == 0 || value == 0 || __builtin_mul_overflow(value, unit, &bytes)) {
    fail(kIoError, "--budget", fmt::format("'{}' is no size: write bytes, or a number with K, M or G (of 1024s), as 512M",
                                          text));
  }
  return bytes;
}

// "1.0 GB", "201 MB": a size in the decimal units a file manager shows.
std::string about(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (b >= 1e9) return fmt::format("{:.1f} GB", b / 1e9);
  if (b >= 1e6) return fmt::format("{:.0f} MB", b / 1e6);
  return fmt::format("{:.0f} kB", b / 1e3);
}

// "512 MiB": a budget as it was meant.
std::string binary(std::uint64_t bytes) {
  for (auto [unit, name] : {std::pair{std::uint64_t{1} << 30, "GiB"}, {std::uint64_t{1} << 20, "MiB"},
                            {std::uint64_t{1} << 10, "KiB"}}) {
    if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {}", bytes / unit, name);
  }
  return fmt::format("{} bytes", bytes);
}

struct TraceOptions {
  std::string report, out, format, budget = "512M";
  // Given or not: given empty is a list of nothing, and refused.
  std::optional<std::string> tiles, supersteps;
};

int trace(const TraceOptions& o) {
  const std::uint64_t budget = parse_budget(o.budget);
  auto opened = open_report(o.report);
  TraceSource source{opened->view, o.tiles ? TileSelection(*o.tiles) : TileSelection(),
                     o.supersteps ? TileSelection(*o.supersteps, kSupersteps) : TileSelection()};
  check_traceable(source, o.report);
  if (o.supersteps) {
    std::set<std::uint32_t> phases;
    for (TileProfileView tile : opened->view.tiles()) {
      for (CycleSampleView s : tile.samples()) phases.insert(s.step().phase());
    }
    source.supersteps.require_in(std::vector<std::uint32_t>(phases.begin(), phases.end()), o.report);
  }
  const std::vector<SummaryTrack> summaries = summary_tracks(opened->view);
  source.summaries = &summaries;
  // A trace past what a viewer opens is refused before anything is
  // written: a browser's trace viewer holds about 2 GB, and a trace takes
  // 2 to 4 times its size there.
  const TraceFormat format = format_of(o.out, o.format);
  if (const std::uint64_t estimate = estimate_trace_bytes(source, format); estimate > budget) {
    fail(kIoError, o.out,
         fmt::format("the trace would be about {}, past the budget of {} (--budget), more than a trace viewer "
                     "opens; write part of the run with --supersteps A-B or --tiles LIST, or raise --budget",
                     about(estimate), binary(budget)));
  }
  Output out(o.out);
  FileSink sink(out);
  const std::size_t slices =
      format == TraceFormat::Perfetto ? write_perfetto_trace(source, sink) : write_json_trace(source, sink);
  out.commit();
  if (o.out != "-") fmt::print("{}: {} slices\n", display(o.out), slices);
  return 0;
}

}  // namespace

Command add_trace(CLI::App& command) {
  auto o = std::make_shared<TraceOptions>();
  command.add_option("REPORT", o->report)->required();
  command.add_option("-o,--output", o->out,
                      "trace.pftrace or trace.perfetto-trace for Perfetto's protobuf format, any other name for "
                      "JSON; a further .gz compresses")
      ->required();
  command.add_option("--tiles", o->tiles, "Tiles to include, e.g. 0,4,10-19");
  command.add_option("--supersteps", o->supersteps,
                      "Supersteps whose steps to include, e.g. 100-199 (the summary tracks stay whole)");
  command.add_option("--budget", o->budget,
                      "SIZE: refuse a trace larger than this (bytes, or K, M, G of 1024s)")
      ->capture_default_str();
  command.add_option("--format", o->format, "perfetto or json, whatever the file name says")
      ->check(CLI::IsMember({"perfetto", "json"}));
  command.footer(
      "A trace, one track per tile below two summary tracks (supersteps, epochs):\n"
      "Perfetto's protobuf format for a name ending in .pftrace or .perfetto-trace,\n"
      "Chrome's trace event JSON otherwise; a further .gz compresses. A trace larger\n"
      "than --budget is refused before anything is written; --tiles and --supersteps\n"
      "write part of the run.");
  return {&command, [o] { return trace(*o); }};
}

}  // namespace cli
