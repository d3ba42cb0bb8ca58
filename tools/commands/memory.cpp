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
#include "render/documents.hpp"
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

constexpr std::size_t kTextRows = 20;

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

MemoryMap map_of(const std::string& path) {
  auto package = open_package(path);
  auto map = memory_map(package->view);
  if (!map) fail(path, map.error());
  return std::move(*map);
}

double percent_of_window(std::uint64_t bytes) {
  return 100.0 * static_cast<double>(bytes) / static_cast<double>(kTileMemorySize);
}


ordered_json summary_json(const MemoryMap& map, const MemorySummary& s) {
  return {{"tiles", s.tiles},
          {"used_total", s.used_total},
          {"used_min", s.used_min},
          {"min_tile", s.min_tile},
          {"used_median", s.used_median},
          {"median_tile", s.median_tile},
          {"used_p99", s.used_p99},
          {"p99_tile", s.p99_tile},
          {"used_max", s.used_max},
          {"max_tile", s.max_tile},
          {"tiles_over_90_percent", s.tiles_over_90_percent},
          {"region_bytes_outside_window", map.region_bytes_outside_window}};
}

// The rows of one package, in every format: JSON, CSV (the JSON's rows), and
// a table for people.
struct Rows {
  ordered_json json;
  std::string csv;
  Table table{{}};
  std::size_t all = 0;  // before --top
};

template <class Row>
Rows rows_in_formats(const std::vector<Row>& rows, std::size_t shown) {
  const std::span<const Row> first = std::span(rows).first(std::min(rows.size(), shown));
  return {rows_json(first), rows_csv(first), rows_table(first), rows.size()};
}

Rows rows_of(const MemoryMap& map, MemoryKey by, std::size_t shown) {
  switch (by) {
    case MemoryKey::Label: return rows_in_formats(memory_by_label(map), shown);
    case MemoryKey::Kind: return rows_in_formats(memory_by_kind(map), shown);
    case MemoryKey::Tile: return rows_in_formats(memory_by_tile(map), shown);
  }
  return {};
}

// One tile's map in address order, like a linker map.
Rows address_rows(const MemoryMap& map, const TileMemory& tile, std::size_t shown) {
  return rows_in_formats(memory_by_address(map, tile), shown);
}

const TileMemory& tile_of(const MemoryMap& map, std::uint32_t tile, const std::string& path) {
  auto found = std::find_if(map.tiles.begin(), map.tiles.end(),
                            [&](const TileMemory& t) { return t.physical_tile == tile; });
  if (found == map.tiles.end()) fail(kIoError, "--tile", fmt::format("{} has no tile {}", path, tile));
  return *found;
}

std::string summary_text(const std::string& path, const MemoryMap& map, const MemorySummary& s) {
  std::string text = fmt::format(
      "Tile memory of {}: {} tiles of {} bytes\n"
      "  Used: min {} (tile {}), median {} (tile {}), p99 {} (tile {}), max {} (tile {}, {:.1f}%)\n"
      "  Tiles over 90%: {}\n",
      display(path), s.tiles, kTileMemorySize, s.used_min, s.min_tile, s.used_median, s.median_tile, s.used_p99,
      s.p99_tile, s.used_max, s.max_tile, percent_of_window(s.used_max), s.tiles_over_90_percent);
  if (map.regions_outside_window > 0) {
    text += fmt::format("  Debug regions outside the window: {} bytes of {} region{}, not counted\n",
                        map.region_bytes_outside_window, map.regions_outside_window,
                        map.regions_outside_window == 1 ? "" : "s");
  }
  return text + "\n";
}

ordered_json document(const MemoryMap& map, const MemorySummary& summary, const char* by, const Rows& rows) {
  return {{"summary", summary_json(map, summary)}, {"by", by}, {"rows", rows.json}};
}

int one(const Options& o, MemoryKey by, bool tile_given, bool top_given) {
  const std::string& path = o.packages[0];
  const MemoryMap map = map_of(path);
  const MemorySummary summary = summarize(map);
  const Format format = o.format.format();
  const std::size_t shown = top_given ? o.top : (format == Format::Text ? kTextRows : SIZE_MAX);
  const TileMemory* tile = tile_given ? &tile_of(map, o.tile, path) : nullptr;
  // The picture, and a line that says what it is: after the text, or on
  // stderr where standard output is for machines.
  std::string wrote;
  if (!o.out.empty()) {
    const std::string svg = tile ? memory_strip_svg(map, *tile, path) : memory_grid_svg(map, path);
    Output picture(o.out);
    picture.write(svg);
    picture.commit();
    if (o.out != "-") {
      wrote = fmt::format("{}: {} (SVG, {} bytes)", display(o.out),
                          tile ? fmt::format("tile {}'s memory by address", tile->physical_tile)
                               : fmt::format("the memory of {} tiles", map.tiles.size()),
                          svg.size());
    }
  }
  const Rows rows = tile ? address_rows(map, *tile, shown) : rows_of(map, by, shown);
  if (format == Format::Json) {
    print_out(document(map, summary, tile ? "address" : to_string(by), rows).dump(2) + "\n");
  } else if (format == Format::Text) {
    std::string text = summary_text(path, map, summary);
    if (tile) {
      text += fmt::format("Tile {}: used {}, free {}, largest free block {}\n", tile->physical_tile, tile->used,
                          tile->free, tile->largest_free);
    }
    text += rows.table.text();
    if (rows.table.size() < rows.all) {
      text += fmt::format("  ({} more; --top N shows more)\n", rows.all - rows.table.size());
    }
    if (!wrote.empty()) text += fmt::format("\nPicture: {}\n", wrote);
    print_out(text);
  } else if (format == Format::Csv) {
    print_out(rows.csv);
  } else {
    print_out(rows.table.markdown());
  }
  if (!wrote.empty() && format != Format::Text) fmt::print(stderr, "vorn-package: wrote {}\n", wrote);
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

int two(const Options& o, MemoryKey by, bool top_given, bool fail_given) {
  const std::string &old_path = o.packages[0], &new_path = o.packages[1];
  const MemoryMap old_map = map_of(old_path), new_map = map_of(new_path);
  const MemorySummary before = summarize(old_map), after = summarize(new_map);
  std::vector<MemoryDiffRow> rows = memory_diff(old_map, new_map, by);
  std::erase_if(rows, [&](const MemoryDiffRow& r) {
    return static_cast<std::uint64_t>(std::llabs(r.delta_bytes)) < o.min_change;
  });
  const Format format = o.format.format();
  const std::size_t all = rows.size();
  if (top_given || format == Format::Text) rows.resize(std::min(rows.size(), top_given ? o.top : kTextRows));
  const std::string heading = by == MemoryKey::Tile ? "Tile" : by == MemoryKey::Kind ? "Kind" : "Label";
  const std::span<const MemoryDiffRow> shown(rows);
  const Table table = rows_table(shown, heading, by == MemoryKey::Tile);
  const std::int64_t grew = static_cast<std::int64_t>(after.used_max) - static_cast<std::int64_t>(before.used_max);
  const std::optional<double> grew_percent =
      before.used_max ? std::optional(100.0 * static_cast<double>(grew) / static_cast<double>(before.used_max))
                      : std::nullopt;
  auto fullest = [](const MemorySummary& s) {
    return fmt::format("{} bytes (tile {}, {:.1f}%)", s.used_max, s.max_tile, percent_of_window(s.used_max));
  };
  if (format == Format::Json) {
    auto side = [](const std::string& path, const MemorySummary& s) {
      return ordered_json{{"path", path}, {"used_max", s.used_max}, {"max_tile", s.max_tile}};
    };
    print_out(ordered_json{{"by", to_string(by)}, {"old", side(old_path, before)}, {"new", side(new_path, after)},
                           {"rows", rows_json(shown)}}
                  .dump(2) +
              "\n");
  } else if (format == Format::Markdown) {
    std::string md = fmt::format("### Tile memory: `{}` → `{}`\n\n", markdown_cell(old_path), markdown_cell(new_path));
    md += fmt::format("**Fullest tile:** {} → {} ({:+} bytes, {})\n\n", fullest(before), fullest(after), grew,
                      percent_change(grew_percent, "new"));
    if (rows.empty()) {
      md += "No change";
      md += o.min_change ? fmt::format(" of {} bytes or more.\n", o.min_change) : ".\n";
    } else {
      md += fmt::format("Top movers by {}:\n\n", to_string(by)) + table.markdown();
      if (rows.size() < all) md += fmt::format("\n{} more changes not shown.\n", all - rows.size());
    }
    print_out(md);
  } else if (format == Format::Csv) {
    print_out(rows_csv(shown));
  } else {
    std::string text = fmt::format("Tile memory by {}:\n  Old: {}, fullest tile {}\n  New: {}, fullest tile {}\n\n",
                                   to_string(by), display(old_path), fullest(before), display(new_path),
                                   fullest(after));
    text += table.text();
    if (rows.size() < all) text += fmt::format("  ({} more; --top N shows more)\n", all - rows.size());
    print_out(text);
  }
  if (fail_given && grew > 0 && (!grew_percent || *grew_percent > o.fail_above)) {
    std::fflush(stdout);
    fmt::print(stderr, "vorn-package: the fullest tile grew by {} bytes ({}), from {} to {}, more than {}%\n", grew,
               percent_change(grew_percent, "new"), before.used_max, after.used_max, o.fail_above);
    return kVerdict;
  }
  return kSuccess;
}

}  // namespace

ordered_json memory_document(const MemoryMap& map, MemoryKey by, std::size_t shown) {
  return document(map, summarize(map), to_string(by), rows_of(map, by, shown));
}

Command add_memory(CLI::App& command) {
  auto o = std::make_shared<Options>();
  command.add_option("PACKAGE", o->first, "A package (of two: the old one)")->required();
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
            const MemoryKey by = *memory_key(o->by);
            // With a gate, 1 says only that it tripped: a package that cannot
            // be read or is invalid is trouble (2), as in compare and diff.
            const bool gate = min_free->count() > 0 || fail_above->count() > 0;
            try {
              o->packages = {o->first};
              if (!o->second.empty()) o->packages.push_back(o->second);
              if (o->packages.size() == 1) {
                if (fail_above->count()) fail(kIoError, "--fail-above", "compares two packages: give OLD and NEW");
                return one(*o, by, tile->count() > 0, top->count() > 0);
              }
              if (tile->count() || !o->out.empty() || min_free->count()) {
                fail(kIoError, "memory", "--tile, --min-free and -o take one package");
              }
              return two(*o, by, top->count() > 0, fail_above->count() > 0);
            } catch (CommandError& e) {
              if (gate) e.status = kIoError;
              throw;
            }
          }};
}

}  // namespace cli
