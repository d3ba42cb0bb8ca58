// memory: where each tile's memory goes (the library's memory map), the
// fullest tiles, a gate on free bytes; of two packages, what changed and a
// gate on the fullest tile's growth; a picture of the device's tiles or of
// one tile's addresses.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cli.hpp"
#include "render/document.hpp"
#include "commands/documents.hpp"
#include "core/inputs.hpp"
#include "pictures/memory_picture.hpp"
#include "core/options.hpp"
#include "core/output.hpp"
#include "core/standard_output.hpp"
#include "render/rows.hpp"
#include "render/table.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

// Passed to rows_shown as the text format's row limit when --top is not given.
constexpr std::size_t kTextRows = 20;

// Shared by one() and two(). `packages` is not parsed directly: the callback fills it from `first`
// and, if given, `second`.
struct Options {
  std::vector<std::string> packages;  // one, or the old and the new
  std::string first, second;
  std::string by = "label";
  std::size_t top = 0;
  std::uint32_t tile = 0;
  std::uint64_t min_free = 0;
  std::uint64_t min_change = 0;
  double fail_above = 0;
  std::string out;
  FormatOption format;
};

// Uses open_package rather than a validating open. A failure to build the map ends the command
// through fail, naming the path.
MemoryMap map_of(const std::string& path) {
  auto package = open_package(path);
  auto map = memory_map(package->view);
  if (!map) fail(path, map.error());
  return std::move(*map);
}

// The share of one tile's memory window, in percent: a byte count of half of kTileMemorySize gives
// 50.0.
double percent_of_window(std::uint64_t bytes) {
  return 100.0 * static_cast<double>(bytes) / static_cast<double>(kTileMemorySize);
}


// A key heading for a memory table: "Label", "Kind", "Tile".
std::string memory_heading(MemoryKey by) {
  // Capitalizes by ASCII arithmetic on the first character, which works for a lower-case key name:
  // "label" gives "Label".
  std::string heading = to_string(by);
  heading[0] = static_cast<char>(heading[0] - 'a' + 'A');
  return heading;
}

// The rows by label, kind or tile.
DocumentTable rows_of(const MemoryMap& map, MemoryKey by, std::size_t shown) {
  switch (by) {
    case MemoryKey::Label: return document_table("rows", std::span<const MemoryLabelRow>(memory_by_label(map)), shown);
    case MemoryKey::Kind: return document_table("rows", std::span<const MemoryKindRow>(memory_by_kind(map)), shown);
    case MemoryKey::Tile: return document_table("rows", std::span<const MemoryTileRow>(memory_by_tile(map)), shown);
  }
  return {};
}

// Linear search by physical tile number. The returned reference points into `map`, so the map must
// outlive it. An unknown tile ends the command with kIoError under the name "--tile".
const TileMemory& tile_of(const MemoryMap& map, std::uint32_t tile, const std::string& path) {
  auto found = std::find_if(map.tiles.begin(), map.tiles.end(),
                            [&](const TileMemory& t) { return t.physical_tile == tile; });
  if (found == map.tiles.end()) fail(kIoError, "--tile", fmt::format("{} has no tile {}", path, tile));
  return *found;
}

// One package's memory: its summary, and its rows by a key or one tile's
// by address.
Document document(const std::string& path, const MemoryMap& map, const char* by, DocumentTable rows) {
  // Gives the min, median, p99 and max used bytes, each with its tile, plus the count of tiles
  // over 90%.
  const MemorySummary s = summarize(map);
  Document doc(fmt::format("Tile memory of {}: {} tiles of {} bytes", display(path), s.tiles, kTileMemorySize),
               fmt::format("Tile memory of `{}`: {} tiles of {} bytes", markdown_cell(path), s.tiles, kTileMemorySize));
  std::vector<std::string> lines = {
      fmt::format("Used: min {} (tile {}), median {} (tile {}), p99 {} (tile {}), max {} (tile {}, {})", s.used_min,
                  s.min_tile, s.used_median, s.median_tile, s.used_p99, s.p99_tile, s.used_max, s.max_tile,
                  value_text(percent_of_window(s.used_max), ColumnDisplay::Percent)),
      fmt::format("Tiles over 90%: {}", s.tiles_over_90_percent)};
  // This line only appears when some debug regions fall outside the window, and the plural follows
  // the count: 1 gives "region", 2 gives "regions".
  if (map.regions_outside_window > 0) {
    lines.push_back(fmt::format("Debug regions outside the window: {} bytes of {} region{}, not counted",
                                map.region_bytes_outside_window, map.regions_outside_window,
                                map.regions_outside_window == 1 ? "" : "s"));
  }
  // In one-tile mode `by` is "address" rather than a key name.
  doc.facts(s).fact("by", by);
  // Each line goes into text as it is, and into Markdown as an escaped paragraph ending in a full
  // stop.
  for (const std::string& line : lines) doc.text_line(line).markdown_paragraph(markdown_cell(line) + ".");
  doc.table(std::move(rows));
  return doc;
}

// The steps run in this order: look up the tile, write the picture, print the document, then check
// the --min-free gate. Because of that order the report is printed even when the gate trips.
int one(const Options& o, MemoryKey by, bool tile_given, bool top_given) {
  const std::string& path = o.packages[0];
  const MemoryMap map = map_of(path);
  const Format format = o.format.format();
  // Non-null only with --tile. An unknown tile fails here, before any picture or text is produced.
  const TileMemory* tile = tile_given ? &tile_of(map, o.tile, path) : nullptr;
  // The picture, and a line that says what it is: after the text, or on
  // stderr where standard output is for machines.
  std::string wrote;
  if (!o.out.empty()) {
    const std::string svg = tile ? memory_strip_svg(map, *tile, path) : memory_grid_svg(map, path);
    Output picture(o.out);
    picture.write(svg);
    picture.commit();
    // With "-" the SVG is itself standard output, so no "wrote" line is made to describe it.
    if (o.out != "-") {
      wrote = fmt::format("{}: {} (SVG, {} bytes)", display(o.out),
                          tile ? fmt::format("tile {}'s memory by address", tile->physical_tile)
                               : fmt::format("the memory of {} tiles", map.tiles.size()),
                          svg.size());
    }
  }
  // Counts --top only when it was given, so "--top 0" is kept distinct from no --top.
  const auto shown = [&](std::size_t rows) {
    return rows_shown(rows, top_given ? std::optional(o.top) : std::nullopt, format, kTextRows);
  };
  DocumentTable rows;
  if (tile) {
    const std::vector<MemoryAddressRow> addresses = memory_by_address(map, *tile);
    rows = document_table("rows", std::span<const MemoryAddressRow>(addresses), shown(addresses.size()));
    rows.text_title = fmt::format("Tile {}: used {}, free {}, largest free block {}", tile->physical_tile, tile->used,
                                  tile->free, tile->largest_free);
    rows.markdown_title = markdown_cell(rows.text_title) + ".";
  } else {
    // The first call, with SIZE_MAX, only learns the total row count (rows.all). The second cuts
    // the table to what rows_shown allows: with 57 labels in text and no --top, that is
    // rows_shown(57, nullopt, Text, 20).
    rows = rows_of(map, by, SIZE_MAX);
    rows = rows_of(map, by, shown(rows.all));
  }
  Document doc = document(path, map, tile ? "address" : to_string(by), std::move(rows));
  if (!wrote.empty()) doc.text_tail(fmt::format("Picture: {}", wrote));
  print_document(doc, format);
  // In JSON, CSV or Markdown, standard output stays the document alone, so the picture note goes
  // to stderr instead of the text tail.
  if (!wrote.empty() && format != Format::Text) fmt::print(stderr, "vorn-package: wrote {}\n", wrote);
  // A --min-free of 0 turns the gate off. Otherwise the first tile below the limit returns
  // kVerdict, and stdout is flushed first so the report comes before the stderr message.
  if (o.min_free > 0) {
    for (const TileMemory& t : map.tiles) {
      if (t.free < o.min_free) {
        std::fflush(stdout);
        fmt::print(stderr, "vorn-package: tile {} has {} free bytes, fewer than {}\n", t.physical_tile, t.free,
                   o.min_free);
        return kVerdict;
      }
    }
  }
  return kSuccess;
}

// Compares two packages: the rows that changed, the fullest-tile growth, and the --fail-above
// gate.
int two(const Options& o, MemoryKey by, bool top_given, bool fail_given) {
  const std::string &old_path = o.packages[0], &new_path = o.packages[1];
  const MemoryMap old_map = map_of(old_path), new_map = map_of(new_path);
  const MemorySummary before = summarize(old_map), after = summarize(new_map);
  std::vector<MemoryDiffRow> rows = memory_diff(old_map, new_map, by);
  // Drops the rows whose absolute change is under --min-change. With 64, a delta of -100 stays and
  // +40 goes; with 0, every row stays.
  std::erase_if(rows, [&](const MemoryDiffRow& r) {
    return static_cast<std::uint64_t>(std::llabs(r.delta_bytes)) < o.min_change;
  });
  const Format format = o.format.format();
  // The change facts are computed over every row, not only the filtered ones.
  MemoryChange change = memory_change(old_map, new_map, by);
  change.old_path = old_path;
  change.new_path = new_path;
  // A signed difference of the fullest tile's used bytes: going from 1000 to 1100 gives 100, which
  // is 10%.
  const std::int64_t grew = static_cast<std::int64_t>(after.used_max) - static_cast<std::int64_t>(before.used_max);
  // If the old fullest tile used 0 bytes, no percentage exists and nullopt stands for it.
  const std::optional<double> grew_percent =
      before.used_max ? std::optional(100.0 * static_cast<double>(grew) / static_cast<double>(before.used_max))
                      : std::nullopt;
  auto fullest = [](const MemorySummary& s) {
    return fmt::format("{} bytes (tile {}, {})", s.used_max, s.max_tile,
                       value_text(percent_of_window(s.used_max), ColumnDisplay::Percent));
  };
  Document doc(fmt::format("Tile memory by {}:", to_string(by)),
               fmt::format("Tile memory: `{}` → `{}`", markdown_cell(old_path), markdown_cell(new_path)));
  doc.facts(change)
      .text_line(fmt::format("Old: {}, fullest tile {}", display(old_path), fullest(before)))
      .text_line(fmt::format("New: {}, fullest tile {}", display(new_path), fullest(after)))
      .markdown_paragraph(fmt::format("**Fullest tile:** {} → {} ({:+} bytes, {})", fullest(before), fullest(after),
                                      grew, percent_change(grew_percent, "new")));
  // The shown count is taken from the rows left after the --min-change filter.
  DocumentTable table =
      document_table("rows", std::span<const MemoryDiffRow>(rows),
                     rows_shown(rows.size(), top_given ? std::optional(o.top) : std::nullopt, format, kTextRows),
                     memory_heading(by), by == MemoryKey::Tile);
  table.markdown_title = fmt::format("Top movers by {}:", to_string(by));
  // The empty-table message names the threshold only when one was given.
  table.markdown_when_empty = o.min_change ? fmt::format("No change of {} bytes or more.\n", o.min_change)
                                           : std::string("No change.\n");
  doc.table(std::move(table));
  print_document(doc, format);
  // The fullest tile must have grown. With no percentage (old maximum 0) any growth trips the
  // gate; otherwise the percentage must be strictly above --fail-above, so --fail-above 0 trips on
  // any growth.
  if (fail_given && grew > 0 && (!grew_percent || *grew_percent > o.fail_above)) {
    std::fflush(stdout);
    fmt::print(stderr, "vorn-package: the fullest tile grew by {} bytes ({}), from {} to {}, more than {}%\n", grew,
               percent_change(grew_percent, "new"), before.used_max, after.used_max, o.fail_above);
    return kVerdict;
  }
  return kSuccess;
}

}  // namespace

// The single-package JSON document, by a key, for callers that already hold a map.
ordered_json memory_document(const std::string& path, const MemoryMap& map, MemoryKey by, std::size_t shown) {
  return document(path, map, to_string(by), rows_of(map, by, shown)).json();
}

Command add_memory(CLI::App& command) {
  auto o = std::make_shared<Options>();
  command.add_option("PACKAGE", o->first, "A package (of two: the old one)")->required();
  // Leaving NEW empty selects single-package mode; giving it selects the comparison.
  command.add_option("NEW", o->second, "Of two packages: the new one");
  add_choice_option(command, "--by", o->by, std::span(kMemoryKeys));
  auto* top = command.add_option("--top", o->top, "Rows to show (text: 20, otherwise all)")
                  ->check(whole_number(0, SIZE_MAX));
  auto* tile = command.add_option("--tile", o->tile, "One tile's map in address order")
                   ->check(whole_number(0, UINT32_MAX));
  auto* min_free = command.add_option("--min-free", o->min_free, "Exit 1 when a tile has fewer free bytes")
                       ->check(whole_number(0, UINT64_MAX));
  command.add_option("--min-change", o->min_change, "Of two packages: hide changes of fewer bytes")
      ->check(whole_number(0, UINT64_MAX));
  auto* fail_above =
      command.add_option("--fail-above", o->fail_above, "Of two packages: exit 1 when the fullest tile grew by more "
                                                         "than PCT percent")
          ->check(finite_non_negative());
  command.add_option("-o,--output", o->out, "A picture (SVG): the tiles, or with --tile that tile's addresses");
  add_format_option(command, o->format);
  command.footer(
      "Where each tile's memory goes: every byte of a tile's window labelled by the\n"
      "binding slice, debug region or segment that covers it, and the fullest tiles;\n"
      "with --min-free, exit status 1 when a tile has fewer free bytes; with -o, a\n"
      "picture. Of two packages (OLD NEW): what changed, largest first; with\n"
      "--fail-above, exit status 1 when the fullest tile grew by more than PCT\n"
      "percent.");
  return {&command, [o, top, tile, min_free, fail_above] {
            // Turns the --by choice into its MemoryKey; the result is dereferenced without a
            // check.
            const MemoryKey by = *memory_key(o->by);
            // With a gate, 1 says only that it tripped: a package that cannot
            // be read or is invalid is trouble (2), as in compare and diff.
            const bool gate = min_free->count() > 0 || fail_above->count() > 0;
            // Every fail() inside, including in map_of and tile_of, throws a CommandError that
            // reaches the catch below.
            try {
              o->packages = {o->first};
              if (!o->second.empty()) o->packages.push_back(o->second);
              // The options for one package are checked before the single-package work starts:
              // --fail-above needs two packages.
              if (o->packages.size() == 1) {
                if (fail_above->count()) fail(kIoError, "--fail-above", "compares two packages: give OLD and NEW");
                return one(*o, by, tile->count() > 0, top->count() > 0);
              }
              // Checked before either map is read, so a wrong combination fails without opening
              // any package.
              if (tile->count() || !o->out.empty() || min_free->count()) {
                fail(kIoError, "memory", "--tile, --min-free and -o take one package");
              }
              return two(*o, by, top->count() > 0, fail_above->count() > 0);
            } catch (CommandError& e) {
              // The error's status is rewritten and the same exception rethrown, so the gates'
              // exit status 1 never stands for an error.
              if (gate) e.status = kIoError;
              throw;
            }
          }};
}

}  // namespace cli
