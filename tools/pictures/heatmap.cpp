#include "pictures/heatmap.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "core/cli.hpp"
#include "pictures/png.hpp"
#include "pictures/colour_scale.hpp"

namespace cli {
namespace {

// The plot's bounds: larger runs merge cells into pixels.
constexpr int kMaxPlotWidth = 1600, kMaxPlotHeight = 1200;
constexpr int kLeft = 64, kTop = 40, kBottom = 80, kRight = 24;
constexpr Rgb kWhite{255, 255, 255}, kInk{32, 32, 32}, kMark{230, 30, 40};

// A 3 x 5 pixel font, drawn twice its size: rows of three bits, the left
// pixel highest. Letters in one case; others show as '?'.
std::array<std::uint8_t, 5> glyph(char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::string_view kChars = "0123456789abcdefghijklmnopqrstuvwxyz ._-%()/:#,";
  static constexpr std::uint8_t kRows[][5] = {
      {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
      {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},  // digits
      {2, 5, 7, 5, 5}, {6, 5, 6, 5, 6}, {3, 4, 4, 4, 3}, {6, 5, 5, 5, 6}, {7, 4, 6, 4, 7}, {7, 4, 6, 4, 4},
      {3, 4, 5, 5, 3}, {5, 5, 7, 5, 5}, {7, 2, 2, 2, 7}, {1, 1, 1, 5, 2}, {5, 5, 6, 5, 5}, {4, 4, 4, 4, 7},
      {5, 7, 7, 5, 5}, {6, 5, 5, 5, 5}, {2, 5, 5, 5, 2}, {6, 5, 6, 4, 4}, {2, 5, 5, 6, 3}, {6, 5, 6, 5, 5},
      {3, 4, 2, 1, 6}, {7, 2, 2, 2, 2}, {5, 5, 5, 5, 7}, {5, 5, 5, 5, 2}, {5, 5, 7, 7, 5}, {5, 5, 2, 5, 5},
      {5, 5, 2, 2, 2}, {7, 1, 2, 4, 7},  // letters
      {0, 0, 0, 0, 0}, {0, 0, 0, 0, 2}, {0, 0, 0, 0, 7}, {0, 0, 7, 0, 0}, {5, 1, 2, 4, 5}, {2, 4, 4, 4, 2},
      {2, 1, 1, 1, 2}, {1, 1, 2, 4, 4}, {0, 2, 0, 2, 0}, {5, 7, 5, 7, 5}, {0, 0, 0, 2, 4}};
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
  if (const auto* s = std::get_if<std::string>(&key)) return s->empty() ? "(none)" : *s;
  return std::to_string(std::get<std::uint64_t>(key));
}

}  // namespace

std::vector<std::uint8_t> heatmap_png(const BusyMatrix& m, AnalysisKey by, const std::string& title) {
  const std::size_t rows = m.tiles.size(), cols = m.keys.size();
  // Cells of several pixels while they fit; pixels of several cells beyond.
  const int cell_w = cols ? std::clamp(1000 / static_cast<int>(std::min<std::size_t>(cols, 1000)), 1, 24) : 1;
  const int cell_h = rows ? std::clamp(700 / static_cast<int>(std::min<std::size_t>(rows, 700)), 1, 24) : 1;
  const int plot_w = static_cast<int>(std::min<std::size_t>(cols * cell_w, kMaxPlotWidth));
  const int plot_h = static_cast<int>(std::min<std::size_t>(rows * cell_h, kMaxPlotHeight));
  const int width = std::max(kLeft + plot_w + kRight, 560), height = kTop + std::max(plot_h, 1) + kBottom;
  Canvas canvas(width, height);
  canvas.text(kLeft, 8, fmt::format("busy share of the busiest tile, per {}: {}", to_string(by), title));
  // Each column's busiest tile (the matrix's straggler), by whose busy
  // cycles the column's shares are taken.
  std::vector<std::uint64_t> most(cols, 0);
  for (std::size_t j = 0; j < cols; ++j) {
    if (m.straggler_row[j]) most[j] = m.busy[std::size_t{*m.straggler_row[j]} * cols + j];
  }
  // A pixel covers the cells [r0, r1) x [c0, c1): the largest share under it.
  std::vector<double> share(std::size_t(plot_w) * plot_h, 0.0);
  std::vector<bool> marked(share.size(), false);
  auto row_of = [&](std::size_t i) { return static_cast<int>(i * plot_h / rows); };
  auto col_of = [&](std::size_t j) { return static_cast<int>(j * plot_w / cols); };
  for (std::size_t i = 0; i < rows; ++i) {
    const int y0 = row_of(i), y1 = std::max(row_of(i + 1), y0 + 1);
    for (std::size_t j = 0; j < cols; ++j) {
      const int x0 = col_of(j), x1 = std::max(col_of(j + 1), x0 + 1);
      const double s = most[j] ? static_cast<double>(m.busy[i * cols + j]) / static_cast<double>(most[j]) : 0.0;
      for (int y = y0; y < std::min(y1, plot_h); ++y)
        for (int x = x0; x < std::min(x1, plot_w); ++x) {
          double& p = share[std::size_t(y) * plot_w + x];
          p = std::max(p, s);
          if (m.straggler_row[j] == i) marked[std::size_t(y) * plot_w + x] = true;
        }
    }
  }
  for (int y = 0; y < plot_h; ++y)
    for (int x = 0; x < plot_w; ++x) {
      const std::size_t at = std::size_t(y) * plot_w + x;
      canvas.set(kLeft + x, kTop + y, marked[at] ? kMarkIndex : level(share[at]));
    }
  // Axes: tiles down the left, groups along the bottom, at intervals that
  // leave room for their labels.
  const int every_y = 16, every_x = 64;
  int last_y = -every_y;
  for (std::size_t i = 0; i < rows; ++i) {
    const int y = row_of(i);
    if (y - last_y < every_y) continue;
    last_y = y;
    canvas.text(kLeft - 6, kTop + y, std::to_string(m.tiles[i]), 1);
    canvas.fill(kLeft - 4, kTop + y, 3, 1, kInkIndex);
  }
  int last_x = -every_x;
  for (std::size_t j = 0; j < cols; ++j) {
    const int x = col_of(j);
    if (x - last_x < every_x) continue;
    last_x = x;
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
  return canvas.png();
}

}  // namespace cli
