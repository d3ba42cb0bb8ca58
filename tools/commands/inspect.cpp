// inspect: a readelf-style summary of a package, or one JSON document. Like
// readelf on a damaged file, a package that breaks a rule is still shown,
// followed by the rule.

#include <iostream>
#include <memory>
#include <type_traits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/cli.hpp"
#include "core/inputs.hpp"
#include "core/output.hpp"
#include "render/record_json.hpp"
#include "render/table.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

template <class Numbers>
std::string list_text(const Numbers& numbers) {
  return fmt::format("[{}]", fmt::join(numbers.begin(), numbers.end(), ", "));
}

// The views made from the field lists (record_json.hpp), with what a
// summary adds: a tile's load base and image bytes, a binding's size. The
// keys that stand out of the lists' order (a tile's segments, a call's
// invocations) keep the places scripts have read them from.
ordered_json tile_json(const TileView& t) {
  const auto e = tile_extent(t);
  ordered_json fields = fields_json(t);
  ordered_json out = {{"physical_tile", fields["physical_tile"]},
                      {"segments", fields["segments"]},
                      {"load_base", e ? ordered_json(e->load_base) : ordered_json(nullptr)},
                      {"image_bytes", e ? e->image_bytes : 0}};
  for (auto& [key, value] : fields.items()) {
    if (!out.contains(key)) out[key] = value;
  }
  return out;
}

ordered_json call_json(const ordered_json& fields) {
  ordered_json out = ordered_json::object();
  for (auto& [key, value] : fields.items()) {
    if (key == "inputs") out["invocations"] = fields["invocations"];
    if (key != "invocations") out[key] = value;
  }
  return out;
}

ordered_json inspect_json(const PackageView& app, const std::expected<void, PackageError>& valid) {
  ordered_json j;
  j["header"] = {{"schema_version", kSchemaVersion},
                 {"target", std::string(kTarget)},
                 {"tile_memory_base", kTileMemoryBase},
                 {"tile_memory_size", kTileMemorySize},
                 {"compiler_version", app.compiler_version()}};
  j["valid"] = valid.has_value();
  if (!valid) j["validation_error"] = valid.error().message();
  ordered_json tiles = ordered_json::array();
  for (TileView t : app.tiles()) tiles.push_back(tile_json(t));
  j["tiles"] = tiles;
  ordered_json bindings;
  for (auto [direction, list] : {std::pair{"inputs", app.inputs()}, {"outputs", app.outputs()}, {"weights", app.weights()}}) {
    ordered_json out = ordered_json::array();
    for (BindingView b : list) {
      ordered_json binding = fields_json(b);
      binding["binding_size"] = binding_size(b);
      out.push_back(std::move(binding));
    }
    bindings[direction] = out;
  }
  j["bindings"] = bindings;
  ordered_json exchange = fields_json(app.host_exchange());
  for (ordered_json& call : exchange["calls"]) call = call_json(call);
  j["host_exchange"] = std::move(exchange);
  auto list = [](const auto& views) {
    ordered_json out = ordered_json::array();
    for (const auto& v : views) out.push_back(fields_json(v));
    return out;
  };
  j["entry_points"] = list(app.entry_points());
  j["device_config_writes"] = list(app.device_config_writes());
  j["debug_symbols"] = list(app.debug_symbols());
  j["debug_regions"] = list(app.debug_regions());
  // Plans are counted, not listed: `trace` and the Python views show steps.
  ordered_json plans = ordered_json::array();
  for (TileProfilePlanView p : app.profile_tiles()) {
    plans.push_back({{"physical_tile", p.physical_tile()}, {"steps", p.steps().size()}});
  }
  j["profile_plans"] = plans;
  return j;
}

// Texts from the file are shown escaped (display()); numbers as they are.
template <class T>
decltype(auto) shown(T&& value) {
  if constexpr (std::is_convertible_v<T, std::string_view>) {
    return display(std::string_view(value));
  } else {
    return std::forward<T>(value);
  }
}

template <class... Args>
void line(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  out += fmt::vformat(static_cast<fmt::string_view>(format), fmt::make_format_args(shown(args)...));
  out += '\n';
}

void inspect_text(const std::string& path, const PackageView& app, const std::expected<void, PackageError>& valid) {
  std::string out;
  line(out, "Package: {}", path);
  line(out, "  Schema version:    {}", kSchemaVersion);
  line(out, "  Target:            {}", kTarget);
  line(out, "  Tile memory:       {}..{} ({} bytes)", hex(kTileMemoryBase), hex(kTileMemoryEnd), kTileMemorySize);
  line(out, "  Compiler version:  {}", app.compiler_version());
  line(out, "  Valid:             {}", valid ? std::string("yes") : "no: " + valid.error().message());
  line(out, "");
  line(out, "Tiles ({}):", app.tiles().size());
  line(out, "  {:>8} {:>8} {:>10} {:>11} {:>10} {:>10} {:>10}", "Tile", "Segments", "Load base", "Image bytes", "Entry",
       "Command", "Diagnostic");
  for (TileView t : app.tiles()) {
    const auto e = tile_extent(t);
    line(out, "  {:>8} {:>8} {:>10} {:>11} {:>10} {:>10} {:>10}", t.physical_tile(), t.segments().size(),
         e ? hex(e->load_base) : "-", e ? e->image_bytes : 0, hex(t.entry_point()), hex(t.command_address()),
         hex(t.diagnostic_address()));
  }
  for (auto [direction, list] : {std::pair{"Inputs", app.inputs()}, {"Outputs", app.outputs()}, {"Weights", app.weights()}}) {
    line(out, "");
    line(out, "{} ({}):", direction, list.size());
    if (list.empty()) continue;
    line(out, "  {:<32} {:<8} {:<20} {:>7} {:>14}", "Name", "Dtype", "Shape", "Slices", "Size");
    for (BindingView b : list) {
      line(out, "  {:<32} {:<8} {:<20} {:>7} {:>14}", b.name(), b.dtype(), list_text(b.shape()), b.slices().size(),
           binding_size(b));
    }
  }
  HostExchangeView ex = app.host_exchange();
  line(out, "");
  line(out, "Host exchange:");
  line(out, "  Startup mark:      {}", ex.startup_mark());
  line(out, "  Command word:      page {} offset {}", ex.command_page(), hex(ex.command_offset()));
  std::string pages;
  for (HostPageView p : ex.pages()) pages += fmt::format(" {}:{}", p.index(), p.size());
  line(out, "  Pages ({}):{}", ex.pages().size(), pages);
  line(out, "  Attach order:      {}", list_text(ex.attach_order()));
  line(out, "  Calls ({}):", ex.calls().size());
  for (HostCallView c : ex.calls()) {
    line(out, "    {:<24} command {} phases {} invocations {}  inputs {} in batches {}  outputs {} in batches {}",
         c.name(), c.command(), c.phases(), c.invocations(), c.inputs().size(), list_text(c.input_batch_ends()),
         c.outputs().size(), list_text(c.output_batch_ends()));
  }
  line(out, "");
  line(out, "Entry points ({}):", app.entry_points().size());
  for (EntryPointView e : app.entry_points()) {
    line(out, "  {:<32} command {} external syncs {}", e.name(), e.command(), e.external_syncs());
  }
  line(out, "");
  line(out, "Device configuration writes ({}):", app.device_config_writes().size());
  for (DeviceConfigWriteView w : app.device_config_writes()) line(out, "  [{:>8}] = {}", hex(w.offset()), hex(w.value()));
  line(out, "");
  line(out, "Debug symbols ({}):", app.debug_symbols().size());
  for (DebugSymbolView s : app.debug_symbols()) line(out, "  {:>10}  {}", hex(s.address()), s.name());
  line(out, "");
  line(out, "Debug regions ({}):", app.debug_regions().size());
  for (DebugRegionView r : app.debug_regions()) {
    line(out, "  {:>8} {:>10} {:>10}  {}",
         r.physical_tile() == kWholeDeviceTile ? std::string("device") : std::to_string(r.physical_tile()), hex(r.address()),
         r.size(), r.name());
  }
  line(out, "");
  std::size_t steps = 0;
  for (TileProfilePlanView p : app.profile_tiles()) steps += p.steps().size();
  line(out, "Profiling plans ({} tiles, {} steps):", app.profile_tiles().size(), steps);
  for (TileProfilePlanView p : app.profile_tiles()) line(out, "  tile {:>8}: {} steps", p.physical_tile(), p.steps().size());
  print_out(out);
}

// The tiles as a table: what CSV holds, and the first table of Markdown.
Table tiles_table(const PackageView& app) {
  Table table({{"Tile"}, {"Segments"}, {"Load base"}, {"Image bytes"}, {"Entry"}, {"Command"}, {"Diagnostic"}});
  for (TileView t : app.tiles()) {
    const auto e = tile_extent(t);
    table.add({std::to_string(t.physical_tile()), std::to_string(t.segments().size()), e ? hex(e->load_base) : "-",
               std::to_string(e ? e->image_bytes : 0), hex(t.entry_point()), hex(t.command_address()),
               hex(t.diagnostic_address())});
  }
  return table;
}

// The summary as a pull-request comment: the header's facts, then a table
// per section (none for an empty one).
std::string inspect_markdown(const std::string& path, const PackageView& app,
                             const std::expected<void, PackageError>& valid) {
  std::string md = fmt::format("### Package: `{}`\n\n", markdown_cell(path));
  md += fmt::format("Schema version {}, target {}, tile memory {}..{} ({} bytes), compiler version {}.\n\n",
                    kSchemaVersion, kTarget, hex(kTileMemoryBase), hex(kTileMemoryEnd), kTileMemorySize,
                    markdown_cell(std::string(app.compiler_version())));
  md += valid ? std::string("**Valid.**\n") : fmt::format("**Invalid:** {}\n", markdown_cell(valid.error().message()));
  auto section = [&](std::string_view title, std::size_t count, const Table& table) {
    md += fmt::format("\n#### {} ({})\n\n", title, count);
    if (count) md += table.markdown();
  };
  section("Tiles", app.tiles().size(), tiles_table(app));
  Table bindings({{"Direction", false}, {"Name", false}, {"Dtype", false}, {"Shape", false}, {"Slices"}, {"Size"}});
  for (auto [direction, list] : {std::pair{"input", app.inputs()}, {"output", app.outputs()}, {"weight", app.weights()}}) {
    for (BindingView b : list) {
      bindings.add({direction, std::string(b.name()), std::string(b.dtype()), list_text(b.shape()),
                    std::to_string(b.slices().size()), std::to_string(binding_size(b))});
    }
  }
  section("Bindings", bindings.size(), bindings);
  Table calls({{"Name", false}, {"Command"}, {"Phases"}, {"Invocations"}, {"Inputs"}, {"Input batch ends", false},
               {"Outputs"}, {"Output batch ends", false}});
  for (HostCallView c : app.host_exchange().calls()) {
    calls.add({std::string(c.name()), std::to_string(c.command()), std::to_string(c.phases()),
               std::to_string(c.invocations()), std::to_string(c.inputs().size()), list_text(c.input_batch_ends()),
               std::to_string(c.outputs().size()), list_text(c.output_batch_ends())});
  }
  section("Host calls", calls.size(), calls);
  Table entries({{"Name", false}, {"Command"}, {"External syncs"}});
  for (EntryPointView e : app.entry_points()) {
    entries.add({std::string(e.name()), std::to_string(e.command()), std::to_string(e.external_syncs())});
  }
  section("Entry points", entries.size(), entries);
  Table writes({{"Offset"}, {"Value"}});
  for (DeviceConfigWriteView w : app.device_config_writes()) writes.add({hex(w.offset()), hex(w.value())});
  section("Device configuration writes", writes.size(), writes);
  Table symbols({{"Address"}, {"Name", false}});
  for (DebugSymbolView s : app.debug_symbols()) symbols.add({hex(s.address()), std::string(s.name())});
  section("Debug symbols", symbols.size(), symbols);
  Table regions({{"Tile"}, {"Address"}, {"Size"}, {"Name", false}});
  for (DebugRegionView r : app.debug_regions()) {
    regions.add({r.physical_tile() == kWholeDeviceTile ? std::string("device") : std::to_string(r.physical_tile()),
                 hex(r.address()), std::to_string(r.size()), std::string(r.name())});
  }
  section("Debug regions", regions.size(), regions);
  Table plans({{"Tile"}, {"Steps"}});
  for (TileProfilePlanView p : app.profile_tiles()) {
    plans.add({std::to_string(p.physical_tile()), std::to_string(p.steps().size())});
  }
  section("Profiling plans", plans.size(), plans);
  return md;
}

int inspect(const std::string& path, Format format) {
  auto package = open_package(path);
  // Like readelf on a damaged file: the summary, then what is wrong with it.
  auto valid = package->view.validate();
  switch (format) {
    case Format::Json: print_out(inspect_json(package->view, valid).dump(2) + "\n"); break;
    case Format::Csv: print_out(tiles_table(package->view).csv()); break;
    case Format::Markdown: print_out(inspect_markdown(path, package->view, valid)); break;
    case Format::Text: inspect_text(path, package->view, valid); break;
  }
  std::fflush(stdout);
  if (!valid) fail(path, valid.error());
  return 0;
}

}  // namespace

Command add_inspect(CLI::App& tool) {
  struct Options {
    std::string package;
    FormatOption format;
  };
  auto o = std::make_shared<Options>();
  auto* command = tool.add_subcommand("inspect", "Summary of a package, like readelf");
  command->add_option("PACKAGE", o->package)->required();
  add_format_option(*command, o->format, "csv: the tiles' table; markdown: every table");
  return {command, [o] { return inspect(o->package, o->format.format()); }};
}

}  // namespace cli
