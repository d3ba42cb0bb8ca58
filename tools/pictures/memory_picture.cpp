/*
 * Draws two SVG pictures of tile memory from a MemoryMap. The grid places tiles row-major in about
 * twice as many columns as rows. Each cell is coloured by its used share of kTileMemorySize and
 * has hover text; outlines mark the fullest tile and tiles above kFull. The strip scales one
 * tile's runs along its address window to 1200 pixels, coloured by kind, with hex address ticks
 * and a kind legend. Both start from header(), whose currentColor fill makes the text follow the
 * reader's text colour.
 */
#include "pictures/memory_picture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/cli.hpp"
#include "pictures/colour_scale.hpp"
#include "render/text.hpp"

namespace cli {
namespace {

// The test is strictly greater, so a tile at exactly 90% gets no red outline.
constexpr double kFull = 0.9;  // tiles above this share are marked

// The strip's runs and its legend both take their fill from here; Free maps to "none", so a free
// run shows only its grey outline.
const char* kind_fill(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::Input: return "#4e79a7";
    case MemoryKind::Output: return "#f28e2b";
    case MemoryKind::Weight: return "#59a14f";
    case MemoryKind::Region: return "#b07aa1";
    case MemoryKind::Segment: return "#9c9c9c";
    case MemoryKind::Free: return "none";
  }
  // Reached only when the kind holds a value outside the listed enumerators.
  return "#ffffff";
}

// The KiB figure appears only from 10 KiB up: 20480 gives "20480 bytes (20.0 KiB)", and 900 gives
// "900 bytes".
std::string bytes_text(std::uint64_t bytes) {
  if (bytes >= 10 * 1024) return fmt::format("{} bytes ({:.1f} KiB)", bytes, static_cast<double>(bytes) / 1024.0);
  return fmt::format("{} bytes", bytes);
}

// The share is not clamped, so a used count above the window size yields a value above 1.
double share_of(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kTileMemorySize); }

// "446948 bytes (436.5 KiB, 69.9%)": bytes, and their share of the window.
std::string bytes_share_text(std::uint64_t bytes) {
  if (bytes >= 10 * 1024) {
    return fmt::format("{} bytes ({:.1f} KiB, {:.1f}%)", bytes, static_cast<double>(bytes) / 1024.0,
                       100.0 * share_of(bytes));
  }
  return fmt::format("{} bytes ({:.1f}%)", bytes, 100.0 * share_of(bytes));
}

// Only the title is escaped here; callers pass their own markup straight into the body.
std::string header(int width, int height, const std::string& title) {
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "font-family=\"system-ui, sans-serif\" font-size=\"12\" fill=\"currentColor\">\n<title>{2}</title>\n",
      width, height, xml_escape(title));
}

}  // namespace

std::string memory_grid_svg(const MemoryMap& map, const std::string& title) {
  // With n at 1472, columns is ceil(sqrt(2944)) = 55, rows is ceil(1472/55) = 27, cell is
  // clamp(1000/55 = 18, 8, 48) = 18, and width is max(60 + 990 + 20, 640) = 1070.
  const std::size_t n = std::max<std::size_t>(map.tiles.size(), 1);
  const int columns = static_cast<int>(std::ceil(std::sqrt(2.0 * static_cast<double>(n))));
  const int rows = static_cast<int>((n + static_cast<std::size_t>(columns) - 1) / static_cast<std::size_t>(columns));
  const int cell = std::clamp(1000 / columns, 8, 48);
  const int left = 60, top = 56;
  const int width = std::max(left + columns * cell + 20, 640), grid_bottom = top + rows * cell;
  const int height = grid_bottom + 90;
  const MemorySummary summary = summarize(map);
  std::string svg = header(width, height, fmt::format("Tile memory of {}", title));
  svg += fmt::format(
      "<text x=\"{}\" y=\"22\" font-size=\"15\" font-weight=\"bold\">Tile memory of {}</text>\n"
      "<text x=\"{}\" y=\"40\">{} tiles of {} bytes; fullest: tile {}, {:.1f}% used; {} over 90%</text>\n",
      left, xml_escape(title), left, map.tiles.size(), kTileMemorySize, summary.max_tile,
      100.0 * share_of(summary.used_max), summary.tiles_over_90_percent);
  // Rows labelled with their first tile, every few rows so the labels never
  // crowd.
  const int label_every = std::max(1, 14 / cell + 1);
  // For an 18-pixel cell, 14/18 + 1 = 1 labels every row; for an 8-pixel cell, 14/8 + 1 = 2 labels
  // every other row.
  for (int r = 0; r < rows; r += label_every) {
    const std::size_t first = static_cast<std::size_t>(r) * static_cast<std::size_t>(columns);
    // The baseline sits at most 12 pixels below the row's top, so small cells still get a readable
    // label.
    svg += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\" font-size=\"10\">{}</text>\n", left - 6,
                       top + r * cell + std::min(cell, 12) - 1, map.tiles[first].physical_tile);
  }
  svg += "<g stroke-width=\"0\">\n";
  // Outlines are gathered apart and appended after the cell group, so they paint over every cell
  // and neighbouring cells never cover them.
  std::string marks;
  // Indexed by position in map.tiles, the same index i used below.
  const auto largest_of = largest_labels(map);
  for (std::size_t i = 0; i < map.tiles.size(); ++i) {
    const TileMemory& t = map.tiles[i];
    // Cells are cell - 1 wide and tall, which leaves a 1-pixel gap between neighbours.
    const int x = left + static_cast<int>(i % static_cast<std::size_t>(columns)) * cell;
    const int y = top + static_cast<int>(i / static_cast<std::size_t>(columns)) * cell;
    const double share = share_of(t.used);
    const std::optional<LargestLabel>& l = largest_of[i];
    const std::string largest =
        l ? fmt::format("{} ({})", xml_escape(map.labels[l->label].name), bytes_text(l->bytes)) : std::string("none");
    svg += fmt::format(
        "<rect class=\"tile\" data-tile=\"{}\" data-used=\"{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" "
        "fill=\"{}\"><title>tile {}: used {}, free {}, largest free block {}, largest label {}</title></rect>\n",
        t.physical_tile, t.used, x, y, cell - 1, cell - 1, scale_fill(share), t.physical_tile,
        bytes_share_text(t.used), bytes_text(t.free), bytes_text(t.largest_free), largest);
    // The match is on the physical tile number; a tile that is both fullest and over 90% gets the
    // fullest style only.
    const bool fullest = t.physical_tile == summary.max_tile;
    if (fullest || share > kFull) {
      // The outline is inset by 1 pixel and is cell - 3 across. With pointer-events off, hovering
      // reaches the tile rect underneath and shows its title.
      marks += fmt::format(
          "<rect class=\"{}\" data-tile=\"{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" "
          "stroke=\"{}\" stroke-width=\"{}\" pointer-events=\"none\"/>\n",
          fullest ? "fullest" : "over90", t.physical_tile, x + 1, y + 1, cell - 3, cell - 3,
          fullest ? "currentColor" : "#d62728", fullest ? 2.5 : 1.5);
    }
  }
  svg += "</g>\n" + marks;
  // The legend: the scale, and the marks.
  const int ly = grid_bottom + 24, lw = 300;
  // Eleven stops at 0%, 10%, …, 100% sample scale_fill, so the legend bar matches the cell colours
  // at those shares.
  svg += "<defs><linearGradient id=\"scale\">";
  for (int s = 0; s <= 10; ++s) svg += fmt::format("<stop offset=\"{}%\" stop-color=\"{}\"/>", s * 10, scale_fill(s / 10.0));
  svg += "</linearGradient></defs>\n";
  svg += fmt::format(
      "<text x=\"{0}\" y=\"{1}\">Used share of each tile's {2} bytes</text>\n"
      "<rect x=\"{0}\" y=\"{3}\" width=\"{4}\" height=\"12\" fill=\"url(#scale)\"/>\n"
      "<text x=\"{0}\" y=\"{5}\" font-size=\"10\">0%</text>"
      "<text x=\"{6}\" y=\"{5}\" font-size=\"10\" text-anchor=\"middle\">50%</text>"
      "<text x=\"{7}\" y=\"{5}\" font-size=\"10\" text-anchor=\"end\">100%</text>\n"
      "<rect x=\"{8}\" y=\"{3}\" width=\"12\" height=\"12\" fill=\"none\" stroke=\"#d62728\" stroke-width=\"1.5\"/>"
      "<text x=\"{9}\" y=\"{10}\">over 90%</text>\n"
      "<rect x=\"{11}\" y=\"{3}\" width=\"12\" height=\"12\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2.5\"/>"
      "<text x=\"{12}\" y=\"{10}\">fullest tile</text>\n",
      left, ly - 6, kTileMemorySize, ly, lw, ly + 26, left + lw / 2, left + lw, left + lw + 30, left + lw + 48, ly + 11,
      left + lw + 130, left + lw + 148);
  svg += "</svg>\n";
  return svg;
}

std::string memory_strip_svg(const MemoryMap& map, const TileMemory& tile, const std::string& title) {
  const int left = 20, width = 1240, strip = 1200, top = 56, height_strip = 64;
  const int height = top + height_strip + 100;
  // Pixels per byte of the window: a run of kTileMemorySize/1200 bytes gets one pixel.
  const double scale = static_cast<double>(strip) / static_cast<double>(kTileMemorySize);
  std::string svg = header(width, height, fmt::format("Tile {} of {}", tile.physical_tile, title));
  svg += fmt::format(
      "<text x=\"{}\" y=\"22\" font-size=\"15\" font-weight=\"bold\">Tile {} of {}</text>\n"
      "<text x=\"{}\" y=\"40\">used {}, free {}, largest free block {}</text>\n",
      left, tile.physical_tile, xml_escape(title), left, bytes_share_text(tile.used), bytes_text(tile.free),
      bytes_text(tile.largest_free));
  for (const MemoryRun& r : tile.runs) {
    const MemoryLabel& label = map.labels[r.label];
    // Runs are placed by their offset from kTileMemoryBase. Below, the width is floored at 0.5 so
    // tiny runs stay visible.
    const double x = left + (r.start - kTileMemoryBase) * scale, w = (r.end - r.start) * scale;
    svg += fmt::format(
        "<rect class=\"run\" data-start=\"{}\" data-end=\"{}\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\" "
        "fill=\"{}\" stroke=\"#555555\" stroke-width=\"0.5\"><title>{} ({}): {}-{}, {}</title></rect>\n",
        r.start, r.end, x, top, std::max(w, 0.5), height_strip, kind_fill(label.kind), xml_escape(label.name),
        to_string(label.kind), hex(r.start), hex(r.end), bytes_text(r.end - r.start));
    // A name where it fits, cut to the room there is.
    const std::size_t room = static_cast<std::size_t>(std::max(0.0, (w - 6) / 7.0));
    // The room allows about 7 pixels per character with 3 pixels of padding on each side: a
    // 40-pixel run has room for (40 - 6)/7 = 4 characters. Free runs and runs with room for fewer
    // than 3 characters get no name.
    if (room >= 3 && label.kind != MemoryKind::Free) {
      const std::string name = shorten(label.name, room);
      svg += fmt::format("<text x=\"{:.2f}\" y=\"{}\" font-size=\"11\" pointer-events=\"none\">{}</text>\n", x + 3,
                         top + height_strip / 2 + 4, xml_escape(name));
    }
  }
  // Addresses every 64 KiB and at the window's end; the first and the last
  // written inward, so that neither runs off the picture.
  std::vector<std::uint32_t> ticks;
  // A tick is placed at every 0x10000 from the base; back() below relies on at least one tick,
  // which holds when the base lies below the end.
  for (std::uint32_t a = kTileMemoryBase; a < kTileMemoryEnd; a += 0x10000) ticks.push_back(a);
  // A last tick within 0x8000 of the end is dropped, so its label does not overlap the end's.
  if (kTileMemoryEnd - ticks.back() < 0x8000) ticks.pop_back();  // too close to the end's
  ticks.push_back(kTileMemoryEnd);
  for (std::uint32_t a : ticks) {
    const double x = left + (a - kTileMemoryBase) * scale;
    // The first tick's label is start-anchored and the end's is end-anchored; labels in between
    // are centred on their tick.
    const char* anchor = a == kTileMemoryBase ? "start" : a == kTileMemoryEnd ? "end" : "middle";
    svg += fmt::format(
        "<line x1=\"{0:.2f}\" x2=\"{0:.2f}\" y1=\"{1}\" y2=\"{2}\" stroke=\"#333333\"/>"
        "<text x=\"{0:.2f}\" y=\"{3}\" font-size=\"10\" text-anchor=\"{5}\">{4}</text>\n",
        x, top + height_strip, top + height_strip + 5, top + height_strip + 17, hex(a), anchor);
  }
  // The six kinds are laid out left to right, 90 pixels apart, in a fixed order.
  int lx = left;
  const int ly = top + height_strip + 40;
  for (MemoryKind k : {MemoryKind::Input, MemoryKind::Output, MemoryKind::Weight, MemoryKind::Region,
                       MemoryKind::Segment, MemoryKind::Free}) {
    svg += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"12\" height=\"12\" fill=\"{}\" stroke=\"#555555\" stroke-width=\"0.5\"/>"
        "<text x=\"{}\" y=\"{}\">{}</text>\n",
        lx, ly, kind_fill(k), lx + 16, ly + 11, to_string(k));
    lx += 90;
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace cli
