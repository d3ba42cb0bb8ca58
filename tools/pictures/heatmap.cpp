#include "pictures/heatmap.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "core/cli.hpp"
#include "core/keys.hpp"
#include "pictures/png.hpp"
#include "pictures/colour_scale.hpp"
#include "render/text.hpp"

namespace cli {
namespace {

// The plot's bounds: larger runs merge cells into pixels.
constexpr int kMaxPlotWidth = 1600, kMaxPlotHeight = 1200;
constexpr int kLeft = 64, kTop = 40, kBottom = 80, kRight = 24;
constexpr Rgb kWhite{255, 255, 255}, kInk{32, 32, 32}, kMark{230, 30, 40};

// A 3 x 5 pixel font, drawn twice its size: rows of three bits, the left
// pixel highest. Capitals and small letters apart, so that a name reads as
// it is written; anything else shows as '?'.
std::array<std::uint8_t, 5> glyph(char c) {
  static constexpr std::string_view kChars =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz ._-%()/:#,[]=+'<>*!;";
  static constexpr std::uint8_t kRows[][5] = {
      {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
      {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},  // digits
      {2, 5, 7, 5, 5}, {6, 5, 6, 5, 6}, {3, 4, 4, 4, 3}, {6, 5, 5, 5, 6}, {7, 4, 6, 4, 7}, {7, 4, 6, 4, 4},
      {3, 4, 5, 5, 3}, {5, 5, 7, 5, 5}, {7, 2, 2, 2, 7}, {1, 1, 1, 5, 2}, {5, 5, 6, 5, 5}, {4, 4, 4, 4, 7},
      {5, 7, 7, 5, 5}, {6, 5, 5, 5, 5}, {2, 5, 5, 5, 2}, {6, 5, 6, 4, 4}, {2, 5, 5, 6, 3}, {6, 5, 6, 5, 5},
      {3, 4, 2, 1, 6}, {7, 2, 2, 2, 2}, {5, 5, 5, 5, 7}, {5, 5, 5, 5, 2}, {5, 5, 7, 7, 5}, {5, 5, 2, 5, 5},
      {5, 5, 2, 2, 2}, {7, 1, 2, 4, 7},  // capitals
      {0, 3, 5, 5, 3}, {4, 6, 5, 5, 6}, {0, 3, 4, 4, 3}, {1, 3, 5, 5, 3}, {0, 2, 7, 4, 3}, {1, 2, 7, 2, 2},
      {3, 5, 3, 1, 6}, {4, 6, 5, 5, 5}, {2, 0, 2, 2, 2}, {1, 0, 1, 5, 2}, {4, 5, 6, 5, 5}, {6, 2, 2, 2, 7},
      {0, 7, 7, 5, 5}, {0, 6, 5, 5, 5}, {0, 2, 5, 5, 2}, {0, 6, 5, 6, 4}, {0, 3, 5, 3, 1}, {0, 5, 6, 4, 4},
      {0, 3, 6, 1, 6}, {2, 7, 2, 2, 1}, {0, 5, 5, 5, 3}, {0, 5, 5, 5, 2}, {0, 5, 5, 7, 7}, {0, 5, 2, 2, 5},
      {5, 5, 3, 1, 6}, {0, 7, 1, 2, 7},  // small letters
      {0, 0, 0, 0, 0}, {0, 0, 0, 0, 2}, {0, 0, 0, 0, 7}, {0, 0, 7, 0, 0}, {5, 1, 2, 4, 5}, {2, 4, 4, 4, 2},
      {2, 1, 1, 1, 2}, {1, 1, 2, 4, 4}, {0, 2, 0, 2, 0}, {5, 7, 5, 7, 5}, {0, 0, 0, 2, 4}, {6, 4, 4, 4, 6},
      {3, 1, 1, 1, 3}, {0, 7, 0, 7, 0}, {0, 2, 7, 2, 0}, {2, 2, 0, 0, 0}, {1, 2, 4, 2, 1}, {4, 2, 1, 2, 4},
      {0, 5, 2, 5, 0}, {2, 2, 2, 0, 2}, {0, 2, 0, 2, 4}};
  static_assert(std::size(kRows) == kChars.size());
  const auto at = kChars.find(c);
  if (at == std::string_view::npos) return {7, 1, 2, 0, 2};
  return {kRows[at][0], kRows[at][1], kRows[at][2], kRows[at][3], kRows[at][4]};
}

constexpr int kGlyphWidth = 8;  // 6 pixels and a gap of 2

// Pixels as indices into a palette: the scale in kLevels steps, then white,
// ink and the straggler mark. A third of the bytes of RGB, so the PNG is
// smaller and quicker to compress.
constexpr int kLevels = 253;
constexpr std::uint8_t kWhiteIndex = kLevels, kInkIndex = kLevels + 1, kMarkIndex = kLevels + 2;
using Colour = std::uint8_t;
constexpr Colour level(double share) {
  return static_cast<Colour>(std::lround(std::clamp(share, 0.0, 1.0) * (kLevels - 1)));
}

class Canvas {
 public:
  Canvas(int width, int height) : width_(width), height_(height), pixels_(std::size_t(width) * height, kWhiteIndex) {
    for (int i = 0; i < kLevels; ++i) palette_[i] = scale_colour(i / double(kLevels - 1));
    palette_[kWhiteIndex] = kWhite;
    palette_[kInkIndex] = kInk;
    palette_[kMarkIndex] = kMark;
  }
  void set(int x, int y, Colour c) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    pixels_[std::size_t(y) * width_ + x] = c;
  }
  void fill(int x, int y, int w, int h, Colour c) {
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) set(x + i, y + j, c);
  }
  // Text with its left end at x (or its right end, or centred), top at y.
  void text(int x, int y, std::string_view s, int align = -1) {
    const int w = static_cast<int>(s.size()) * kGlyphWidth;
    if (align == 0) x -= w / 2;
    if (align > 0) x -= w;
    for (char c : s) {
      const auto rows = glyph(c);
      for (int r = 0; r < 5; ++r)
        for (int b = 0; b < 3; ++b)
          if (rows[r] & (4 >> b)) fill(x + 2 * b, y + 2 * r, 2, 2, kInkIndex);
      x += kGlyphWidth;
    }
  }
  std::vector<std::uint8_t> png() const {
    return encode_png({.width = static_cast<std::size_t>(width_), .height = static_cast<std::size_t>(height_),
                       .pixels = pixels_, .palette = palette_.data(), .palette_entries = palette_.size(),
                       .fast = true},
                      "imbalance");
  }

 private:
  int width_, height_;
  std::vector<std::uint8_t> pixels_;
  std::array<Rgb, kLevels + 3> palette_{};
};

std::string key_label(const KeyValue& key) {
  if (const auto* s = std::get_if<std::string>(&key)) return s->empty() ? std::string(kEmptyKey) : *s;
  return std::to_string(std::get<std::uint64_t>(key));
}

// The plot of a matrix: cells of several pixels while they fit, pixels of
// several cells beyond; a pixel covers the cells [r0, r1) x [c0, c1).
struct Plot {
  std::size_t rows, cols;
  int width, height;
  Plot(const BusyMatrix& m) : rows(m.tiles.size()), cols(m.keys.size()) {
    const int cell_w = cols ? std::clamp(1000 / static_cast<int>(std::min<std::size_t>(cols, 1000)), 1, 24) : 1;
    const int cell_h = rows ? std::clamp(700 / static_cast<int>(std::min<std::size_t>(rows, 700)), 1, 24) : 1;
    width = static_cast<int>(std::min<std::size_t>(cols * cell_w, kMaxPlotWidth));
    height = static_cast<int>(std::min<std::size_t>(rows * cell_h, kMaxPlotHeight));
  }
  int row_of(std::size_t i) const { return rows ? static_cast<int>(i * height / rows) : 0; }
  int col_of(std::size_t j) const { return cols ? static_cast<int>(j * width / cols) : 0; }
};

// Each pixel of the plot: the largest share of its group's busiest tile
// among the cells under it, the straggler's mark where one of them is its
// group's straggler. `put(x, y, colour)` paints it.
template <class Put>
void paint_cells(const BusyMatrix& m, const Plot& plot, Put&& put) {
  const std::size_t rows = plot.rows, cols = plot.cols;
  std::vector<std::uint64_t> most(cols, 0);
  for (std::size_t j = 0; j < cols; ++j) {
    if (m.straggler_row[j]) most[j] = m.busy[std::size_t{*m.straggler_row[j]} * cols + j];
  }
  std::vector<double> share(std::size_t(plot.width) * plot.height, 0.0);
  std::vector<bool> marked(share.size(), false);
  for (std::size_t i = 0; i < rows; ++i) {
    const int y0 = plot.row_of(i), y1 = std::max(plot.row_of(i + 1), y0 + 1);
    for (std::size_t j = 0; j < cols; ++j) {
      const int x0 = plot.col_of(j), x1 = std::max(plot.col_of(j + 1), x0 + 1);
      const double s = most[j] ? static_cast<double>(m.busy[i * cols + j]) / static_cast<double>(most[j]) : 0.0;
      for (int y = y0; y < std::min(y1, plot.height); ++y)
        for (int x = x0; x < std::min(x1, plot.width); ++x) {
          double& p = share[std::size_t(y) * plot.width + x];
          p = std::max(p, s);
          if (m.straggler_row[j] == i) marked[std::size_t(y) * plot.width + x] = true;
        }
    }
  }
  for (int y = 0; y < plot.height; ++y)
    for (int x = 0; x < plot.width; ++x) {
      const std::size_t at = std::size_t(y) * plot.width + x;
      put(x, y, marked[at] ? kMarkIndex : level(share[at]));
    }
}

}  // namespace

namespace {

// A round step for ticks along `count` values drawn over `pixels`: 1, 2 or
// 5 times a power of ten, their labels at least `spacing` pixels apart.
std::uint64_t round_step(std::size_t count, int pixels, int spacing) {
  const double per_pixel = pixels > 0 ? static_cast<double>(count) / pixels : 1.0;
  const double wanted = std::max(1.0, per_pixel * spacing);
  for (std::uint64_t magnitude = 1;; magnitude *= 10) {
    for (std::uint64_t m : {1, 2, 5}) {
      if (static_cast<double>(m * magnitude) >= wanted) return m * magnitude;
    }
  }
}

// The indices of sorted numbers that are multiples of `step` (their ticks).
std::vector<std::size_t> ticks_of(std::span<const std::uint64_t> sorted, std::uint64_t step) {
  std::vector<std::size_t> out;
  if (sorted.empty()) return out;
  for (std::uint64_t v = (sorted.front() + step - 1) / step * step; v <= sorted.back(); v += step) {
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), v);
    if (at != sorted.end() && *at == v) out.push_back(static_cast<std::size_t>(at - sorted.begin()));
    if (v > UINT64_MAX - step) break;
  }
  if (out.empty()) out.push_back(0);  // numbers with no round one among them: the first
  return out;
}

}  // namespace

std::vector<std::uint8_t> heatmap_png(const BusyMatrix& m, AnalysisKey by, const std::string& title) {
  const Plot plot(m);
  const std::size_t rows = plot.rows, cols = plot.cols;
  const int plot_w = plot.width, plot_h = plot.height;
  // What a pixel holds when cells were merged to fit, said under the legend.
  const std::size_t tiles_per_pixel = plot_h ? (rows + plot_h - 1) / plot_h : 1;
  const std::size_t groups_per_pixel = plot_w ? (cols + plot_w - 1) / plot_w : 1;
  const bool merged = tiles_per_pixel > 1 || groups_per_pixel > 1;
  const int width = std::max(kLeft + plot_w + kRight, 560),
            height = kTop + std::max(plot_h, 1) + kBottom + (merged ? 28 : 0);
  Canvas canvas(width, height);
  canvas.text(kLeft, 8, fmt::format("busy share of the busiest tile, per {}: {}", to_string(by), title));
  paint_cells(m, plot, [&](int x, int y, Colour c) { canvas.set(kLeft + x, kTop + y, c); });
  auto row_of = [&](std::size_t i) { return plot.row_of(i); };
  auto col_of = [&](std::size_t j) { return plot.col_of(j); };
  // Axes: tiles down the left, groups along the bottom, at round numbers
  // that leave room for their labels (names, which have none, at even
  // intervals).
  const std::vector<std::uint64_t> tiles(m.tiles.begin(), m.tiles.end());
  for (std::size_t i : rows ? ticks_of(tiles, round_step(rows, plot_h, 16)) : std::vector<std::size_t>{}) {
    const int y = row_of(i);
    canvas.text(kLeft - 6, kTop + y, std::to_string(m.tiles[i]), 1);
    canvas.fill(kLeft - 4, kTop + y, 3, 1, kInkIndex);
  }
  std::vector<std::size_t> labelled;
  if (cols && groups_by_text(by)) {
    const auto every = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(64.0 * cols / plot_w)));
    for (std::size_t j = 0; j < cols; j += every) labelled.push_back(j);
  } else if (cols) {
    std::vector<std::uint64_t> keys;
    for (const KeyValue& k : m.keys) keys.push_back(std::get<std::uint64_t>(k));
    labelled = ticks_of(keys, round_step(cols, plot_w, 64));
  }
  for (std::size_t j : labelled) {
    const int x = col_of(j);
    std::string label = key_label(m.keys[j]);
    if (label.size() > 7) label = label.substr(0, 6) + ".";
    canvas.fill(kLeft + x, kTop + plot_h + 1, 1, 4, kInkIndex);
    canvas.text(kLeft + x, kTop + plot_h + 8, label, -1);
  }
  canvas.text(8, kTop - 14, "tile");
  canvas.text(kLeft + plot_w, kTop + plot_h + 24, fmt::format("{} ({} groups)", to_string(by), cols), 1);
  // The legend: the scale, and the straggler mark.
  const int ly = kTop + plot_h + 46;
  for (int x = 0; x < 200; ++x) canvas.fill(kLeft + x, ly, 1, 10, level(x / 199.0));
  canvas.text(kLeft, ly + 14, "0%");
  canvas.text(kLeft + 200, ly + 14, "100%", 1);
  canvas.fill(kLeft + 230, ly, 10, 10, kMarkIndex);
  canvas.text(kLeft + 246, ly + 1, "straggler");
  if (merged) {
    canvas.text(kLeft, ly + 30,
                fmt::format("merged to fit: a pixel holds up to {} tile{} x {} {}{},", tiles_per_pixel,
                            tiles_per_pixel == 1 ? "" : "s", groups_per_pixel, to_string(by),
                            groups_per_pixel == 1 ? "" : "s"));
    canvas.text(kLeft, ly + 44, "shows their largest share, and the mark if one is a straggler");
  }
  return canvas.png();
}


namespace {

constexpr int kSvgLeft = 64, kSvgTop = 36, kSvgRight = 24, kSvgBottom = 84;

// The axes: tiles down the left, groups along the bottom, at round numbers.
std::string svg_axes(const BusyMatrix& m, AnalysisKey by, const Plot& plot) {
  std::string svg;
  if (plot.rows) {
    const std::vector<std::uint64_t> tiles(m.tiles.begin(), m.tiles.end());
    for (std::size_t i : ticks_of(tiles, round_step(plot.rows, plot.height, 18))) {
      const int y = kSvgTop + plot.row_of(i) + std::max(1, plot.row_of(i + 1) - plot.row_of(i)) / 2;
      svg += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"currentColor\"/>"
                         "<text x=\"{3}\" y=\"{4}\" text-anchor=\"end\">{5}</text>\n",
                         kSvgLeft - 5, y, kSvgLeft - 1, kSvgLeft - 7, y + 4, tiles[i]);
    }
  }
  if (plot.cols) {
    std::vector<std::size_t> labelled;
    if (groups_by_text(by)) {
      const auto every = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(80.0 * plot.cols / plot.width)));
      for (std::size_t j = 0; j < plot.cols; j += every) labelled.push_back(j);
    } else {
      std::vector<std::uint64_t> keys;
      for (const KeyValue& k : m.keys) keys.push_back(std::get<std::uint64_t>(k));
      labelled = ticks_of(keys, round_step(plot.cols, plot.width, 60));
    }
    const int bottom = kSvgTop + plot.height;
    for (std::size_t j : labelled) {
      const int x = kSvgLeft + plot.col_of(j) + std::max(1, plot.col_of(j + 1) - plot.col_of(j)) / 2;
      svg += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"currentColor\"/>"
                         "<text x=\"{0}\" y=\"{3}\" text-anchor=\"middle\">{4}</text>\n",
                         x, bottom + 1, bottom + 5, bottom + 18, xml_escape(shorten(key_label(m.keys[j]), 12)));
    }
  }
  svg += fmt::format("<text x=\"6\" y=\"{}\">tile</text>\n", kSvgTop - 6);
  svg += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{} ({} group{})</text>\n", kSvgLeft + plot.width,
                     kSvgTop + plot.height + 34, to_string(by), plot.cols, plot.cols == 1 ? "" : "s");
  return svg;
}

// The legend: the scale, the straggler's mark, and what a pixel holds when
// cells were merged to fit.
std::string svg_legend(const Plot& plot) {
  const int ly = kSvgTop + plot.height + 48;
  std::string svg = "<defs><linearGradient id=\"heat-scale\">";
  for (int s = 0; s <= 10; ++s) svg += fmt::format("<stop offset=\"{}%\" stop-color=\"{}\"/>", s * 10, scale_fill(s / 10.0));
  svg += "</linearGradient></defs>\n";
  svg += fmt::format(
      "<rect x=\"{0}\" y=\"{1}\" width=\"200\" height=\"10\" fill=\"url(#heat-scale)\"/>"
      "<text x=\"{0}\" y=\"{2}\" font-size=\"10\">0%</text>"
      "<text x=\"{3}\" y=\"{2}\" font-size=\"10\" text-anchor=\"end\">100% of the busiest</text>\n"
      "<rect x=\"{4}\" y=\"{1}\" width=\"10\" height=\"10\" fill=\"#e61e28\"/>"
      "<text x=\"{5}\" y=\"{6}\">straggler: its group's busiest tile</text>\n",
      kSvgLeft, ly, ly + 22, kSvgLeft + 200, kSvgLeft + 230, kSvgLeft + 246, ly + 9);
  const std::size_t tiles_per_pixel = plot.height ? (plot.rows + plot.height - 1) / plot.height : 1;
  const std::size_t groups_per_pixel = plot.width ? (plot.cols + plot.width - 1) / plot.width : 1;
  if (tiles_per_pixel > 1 || groups_per_pixel > 1) {
    svg += fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"10\">Merged to fit: a pixel holds up to {} tile{} x {} "
                       "group{}, shows the largest share among them, and is red where one of them is a "
                       "straggler.</text>\n",
                       kSvgLeft, ly + 34, tiles_per_pixel, tiles_per_pixel == 1 ? "" : "s", groups_per_pixel,
                       groups_per_pixel == 1 ? "" : "s");
  }
  return svg;
}

}  // namespace

std::string heatmap_svg(const BusyMatrix& m, AnalysisKey by, const std::string& title) {
  const Plot plot(m);
  const int plot_w = std::max(plot.width, 1), plot_h = std::max(plot.height, 1);
  const int width = std::max(kSvgLeft + plot_w + kSvgRight, 640), height = kSvgTop + plot_h + kSvgBottom;
  // The cells alone, as a raster; the text around them is the reader's.
  Canvas raster(plot_w, plot_h);
  paint_cells(m, plot, [&](int x, int y, Colour c) { raster.set(x, y, c); });
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "font-family=\"system-ui, sans-serif\" font-size=\"12\" fill=\"currentColor\">\n<title>{2}</title>\n"
      "<text x=\"{3}\" y=\"20\">Busy share of each {4}'s busiest tile: {2}</text>\n"
      "<image x=\"{3}\" y=\"{5}\" width=\"{6}\" height=\"{7}\" preserveAspectRatio=\"none\" "
      "style=\"image-rendering: pixelated\" href=\"{8}\"/>\n",
      width, height, xml_escape(title), kSvgLeft, to_string(by), kSvgTop, plot_w, plot_h,
      data_url("image/png", raster.png()));
  svg += svg_axes(m, by, plot);
  svg += svg_legend(plot);
  svg += "</svg>\n";
  return svg;
}

}  // namespace cli
