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
#include "core/standard_output.hpp"
#include "render/record_json.hpp"
#include "render/record_table.hpp"
#include "render/rows.hpp"
#include "render/table.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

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

// A tile's load base and image bytes, and a binding's size: what a summary
// adds to their fields.
std::vector<ExtraColumn<TileView>> tile_extras() {
  return {{"Load base", true,
           [](const TileView& t) {
             const auto e = tile_extent(t);
             return e ? hex(e->load_base) : std::string("-");
           }},
          {"Image bytes", true, [](const TileView& t) {
             const auto e = tile_extent(t);
             return std::to_string(e ? e->image_bytes : 0);
           }}};
}

std::vector<ExtraColumn<BindingView>> binding_extras() {
  return {{"Size", true, [](const BindingView& b) { return std::to_string(binding_size(b)); }}};
}

// The sections of a package, each a table of its records: what text and
// Markdown show, in this order.
struct Section {
  std::string title;
  std::size_t count;
  Table table;
};

std::vector<Section> sections_of(const PackageView& app) {
  std::vector<Section> out;
  out.push_back({"Tiles", app.tiles().size(), record_table(views_of(app.tiles()), tile_extras())});
  for (auto [title, list] : {std::pair{"Inputs", app.inputs()}, {"Outputs", app.outputs()}, {"Weights", app.weights()}}) {
    out.push_back({title, list.size(), record_table(views_of(list), binding_extras())});
  }
  const HostExchangeView exchange = app.host_exchange();
  out.push_back({"Host pages", exchange.pages().size(), record_table(views_of(exchange.pages()))});
  out.push_back({"Host calls", exchange.calls().size(), record_table(views_of(exchange.calls()))});
  out.push_back({"Entry points", app.entry_points().size(), record_table(views_of(app.entry_points()))});
  out.push_back({"Device configuration writes", app.device_config_writes().size(),
                 record_table(views_of(app.device_config_writes()))});
  out.push_back({"Debug symbols", app.debug_symbols().size(), record_table(views_of(app.debug_symbols()))});
  out.push_back({"Debug regions", app.debug_regions().size(), record_table(views_of(app.debug_regions()))});
  out.push_back({"Profiling plans", app.profile_tiles().size(), record_table(views_of(app.profile_tiles()))});
  return out;
}

using Facts = std::vector<std::pair<std::string, std::string>>;

// The header's facts: the format's and the package's own.
Facts header_facts(const PackageView& app, const std::expected<void, PackageError>& valid) {
  return {{"Schema version", std::to_string(kSchemaVersion)},
          {"Target", std::string(kTarget)},
          {"Tile memory", fmt::format("{}..{} ({} bytes)", hex(kTileMemoryBase), hex(kTileMemoryEnd), kTileMemorySize)},
          {"Compiler version", std::string(app.compiler_version())},
          {"Valid", valid ? std::string("yes") : "no: " + valid.error().message()}};
}

// Facts aligned as "  Heading:   value" lines, values in one column.
std::string facts_text(const Facts& facts) {
  std::size_t widest = 0;
  for (const auto& [heading, value] : facts) widest = std::max(widest, width(heading));
  std::string out;
  for (const auto& [heading, value] : facts) {
    out += fmt::format("  {}:{}{}\n", heading, std::string(widest + 2 - width(heading), ' '), display(value));
  }
  return out;
}

void inspect_text(const std::string& path, const PackageView& app, const std::expected<void, PackageError>& valid) {
  std::string out = fmt::format("Package: {}\n", display(path)) + facts_text(header_facts(app, valid));
  for (const Section& s : sections_of(app)) {
    // The host exchange's own fields come before its pages and calls.
    if (s.title == "Host pages") out += "\nHost exchange:\n" + facts_text(record_facts(app.host_exchange()));
    out += fmt::format("\n{} ({}):\n", s.title, s.count);
    if (s.count) out += s.table.text();
  }
  print_out(out);
}

// The summary as a pull-request comment: the header's facts, then a table
// per section (none for an empty one).
std::string inspect_markdown(const std::string& path, const PackageView& app,
                             const std::expected<void, PackageError>& valid) {
  std::string md = fmt::format("### Package: `{}`\n\n", markdown_cell(path));
  for (const auto& [heading, value] : header_facts(app, valid)) {
    md += fmt::format("- **{}:** {}\n", markdown_cell(heading), markdown_cell(value));
  }
  md += valid ? std::string("\n**Valid.**\n") : fmt::format("\n**Invalid:** {}\n", markdown_cell(valid.error().message()));
  for (const Section& s : sections_of(app)) {
    if (s.title == "Host pages") {
      md += "\n#### Host exchange\n\n";
      for (const auto& [heading, value] : record_facts(app.host_exchange())) {
        md += fmt::format("- **{}:** {}\n", markdown_cell(heading), markdown_cell(value));
      }
    }
    md += fmt::format("\n#### {} ({})\n\n", s.title, s.count);
    if (s.count) md += s.table.markdown();
  }
  return md;
}

// CSV: the JSON's tile rows.
std::string inspect_csv(const PackageView& app) {
  std::vector<std::string> header;
  const ordered_json empty = tile_json(TileView());  // the fields of any tile
  for (auto& [key, value] : empty.items()) header.push_back(key);
  ordered_json rows = ordered_json::array();
  for (TileView t : app.tiles()) rows.push_back(tile_json(t));
  return json_rows_csv(header, rows);
}

int inspect(const std::string& path, Format format) {
  auto package = open_package(path);
  // Like readelf on a damaged file: the summary, then what is wrong with it.
  auto valid = package->view.validate();
  switch (format) {
    case Format::Json: print_out(inspect_json(package->view, valid).dump(2) + "\n"); break;
    case Format::Csv: print_out(inspect_csv(package->view)); break;
    case Format::Markdown: print_out(inspect_markdown(path, package->view, valid)); break;
    case Format::Text: inspect_text(path, package->view, valid); break;
  }
  std::fflush(stdout);
  if (!valid) fail(path, valid.error());
  return 0;
}

}  // namespace

Command add_inspect(CLI::App& command) {
  struct Options {
    std::string package;
    FormatOption format;
  };
  auto o = std::make_shared<Options>();
  command.add_option("PACKAGE", o->package)->required();
  add_format_option(command, o->format, "csv: the tiles' table; markdown: every table");
  command.footer(
      "A summary of a package, like readelf: header, tiles, bindings, host exchange,\n"
      "entry points, debug map, profiling plans; the first broken rule of an invalid\n"
      "package follows the summary. CSV holds the tiles' table, Markdown every table.");
  return {&command, [o] { return inspect(o->package, o->format.format()); }};
}

}  // namespace cli
