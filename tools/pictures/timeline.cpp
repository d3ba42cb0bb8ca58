// The timeline picture: an SVG Gantt chart of a profile report, one row per
// tile.
//
// The picture's size follows what it can show, not the length of the run:
// steps narrower than a pixel are merged into one shape, and a report with
// more tiles than full rows fit is drawn as a raster of one pixel per tile
// and time column, with a hover summary per tile and labels at intervals.

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numeric>

#include <fmt/format.h>

#include "core/cli.hpp"
#include "pictures/colour_scale.hpp"
#include "pictures/png.hpp"
#include "core/timing.hpp"
#include "render/text.hpp"
#include "pictures/timeline.hpp"

namespace cli {
namespace {

constexpr int kLabelWidth = 90;
constexpr int kPlotWidth = 1200;
constexpr int kRowHeight = 14;
constexpr int kTop = 40;
constexpr int kMaxPlotHeight = 1792;  // 128 full rows
// The raster's palette: no step (transparent), then one colour per step kind.
constexpr std::array<std::array<std::uint8_t, 4>, kStepKindCount + 1> kPalette = [] {
  std::array<std::array<std::uint8_t, 4>, kStepKindCount + 1> palette{};
  static_assert(kKindColours.size() == kStepKindCount);
  for (std::size_t k = 0; k < kStepKindCount; ++k) {
    palette[k + 1] = {kKindColours[k][0], kKindColours[k][1], kKindColours[k][2], 255};
  }
  return palette;
}();
// The same colours as fills of shapes, by step kind.
const std::array<std::string, kStepKindCount> kColours = [] {
  std::array<std::string, kStepKindCount> fills;
  for (std::size_t k = 0; k < fills.size(); ++k) fills[k] = hex_colour(kKindColours[k]);
  return fills;
}();
unsigned kind_index(ProfileStepKind kind) { return static_cast<unsigned>(kind); }

// Cycles per kind of a stretch of a row.
struct KindCycles {
  std::array<std::uint64_t, kStepKindCount> cycles{};
  std::uint64_t total() const { return std::accumulate(cycles.begin(), cycles.end(), std::uint64_t{0}); }
  unsigned dominant() const {
    return static_cast<unsigned>(std::max_element(cycles.begin(), cycles.end()) - cycles.begin());
  }
  // "Compute 61%, Exchange 39%", larger shares first.
  std::string shares() const {
    std::array<unsigned, kStepKindCount> order;
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return cycles[a] > cycles[b]; });
    std::string out;
    const double whole = static_cast<double>(std::max<std::uint64_t>(total(), 1));
    for (unsigned k : order) {
      if (cycles[k] == 0) continue;
      if (!out.empty()) out += ", ";
      out += fmt::format("{} {:.0f}%", to_string(static_cast<ProfileStepKind>(k)), 100.0 * static_cast<double>(cycles[k]) / whole);
    }
    return out;
  }
};

struct Frame {
  std::uint64_t clock_hz;
  double us_per_cycle;
  double x_per_cycle;
};

// One row of shapes: a step of a pixel or more is drawn alone with its
// details; narrower neighbours are merged until they fill a pixel.
void vector_row(std::string& out, const Frame& f, int y, std::uint32_t physical_tile, const std::vector<TimedSample>& samples) {
  out += fmt::format(R"(<g shape-rendering="crispEdges"><text x="{}" y="{}" text-anchor="end">tile {}</text>)", kLabelWidth - 6,
                        y + kRowHeight - 3, physical_tile);
  auto single = [&](const TimedSample& t) {
    const ProfileStepView step = t.sample.step();
    double x = kLabelWidth + static_cast<double>(t.start) * f.x_per_cycle;
    double w = std::max(0.5, static_cast<double>(t.end - t.start) * f.x_per_cycle);
    out += fmt::format(
        R"(<rect x="{:.2f}" y="{}" width="{:.2f}" height="{}" fill="{}"><title>{} | {} | {} | step {} | {} cycles ({:.3f} µs)</title></rect>)",
        x, y + 1, w, kRowHeight - 2, kColours[kind_index(step.kind())], xml_escape(step.operation()),
        xml_escape(step.kernel()), to_string(step.kind()), step.local_index(), t.end - t.start,
        static_cast<double>(t.end - t.start) * f.us_per_cycle);
  };
  std::size_t first = 0, count = 0;
  KindCycles kinds;
  auto flush = [&] {
    if (count == 1) {
      single(samples[first]);
    } else if (count > 1) {
      const TimedSample& a = samples[first];
      const TimedSample& b = samples[first + count - 1];
      double x = kLabelWidth + static_cast<double>(a.start) * f.x_per_cycle;
      double w = std::max(0.5, static_cast<double>(b.end - a.start) * f.x_per_cycle);
      out += fmt::format(
          R"(<rect x="{:.2f}" y="{}" width="{:.2f}" height="{}" fill="{}"><title>{} steps {}–{} | {} cycles ({:.3f} µs) | {}</title></rect>)",
          x, y + 1, w, kRowHeight - 2, kColours[kinds.dominant()], count, a.sample.step().local_index(),
          b.sample.step().local_index(), b.end - a.start, static_cast<double>(b.end - a.start) * f.us_per_cycle,
          kinds.shares());
    }
    count = 0;
    kinds = {};
  };
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const TimedSample& t = samples[i];
    if (static_cast<double>(t.end - t.start) * f.x_per_cycle >= 1.0) {
      flush();
      single(t);
      continue;
    }
    if (count == 0) first = i;
    ++count;
    kinds.cycles[kind_index(t.sample.step().kind())] += t.end - t.start;
    if (static_cast<double>(t.end - samples[first].start) * f.x_per_cycle >= 1.0) flush();
  }
  flush();
  out += "</g>\n";
}

// The end of a tile's time line: where its last sample ends.
std::uint64_t span_of(const TileProfileView& tile) {
  SampleTimeline line;
  for (CycleSampleView s : tile.samples()) line.place(s.start_cycle(), s.end_cycle());
  return line.now();
}

// A tile's row as one line of pixels, each pixel the kind that fills most
// of its time column; its cycles by kind on the way. `samples(f)` calls
// f(start, end, kind) for each of the tile's samples on its time line.
template <class Samples>
KindCycles raster_row(Samples&& samples, double cycles_per_column, std::uint8_t* pixels,
                      std::vector<std::array<double, kStepKindCount>>& weight) {
  std::fill(weight.begin(), weight.end(), std::array<double, kStepKindCount>{});
  KindCycles kinds;
  samples([&](std::uint64_t start, std::uint64_t end, unsigned k) {
    if (end == start) return;
    kinds.cycles[k] += end - start;
    const double s = static_cast<double>(start), e = static_cast<double>(end);
    auto c0 = static_cast<std::size_t>(std::min<double>(kPlotWidth - 1, std::floor(s / cycles_per_column)));
    auto c1 = static_cast<std::size_t>(std::min<double>(kPlotWidth - 1, std::floor(e / cycles_per_column)));
    for (std::size_t c = c0; c <= c1; ++c) {
      double lo = std::max(s, static_cast<double>(c) * cycles_per_column);
      double hi = std::min(e, static_cast<double>(c + 1) * cycles_per_column);
      if (hi > lo) weight[c][k] += hi - lo;
    }
  });
  for (std::size_t c = 0; c < kPlotWidth; ++c) {
    const auto& w = weight[c];
    auto best = std::max_element(w.begin(), w.end());
    if (*best > 0) pixels[c] = static_cast<std::uint8_t>(1 + (best - w.begin()));
  }
  return kinds;
}

std::string png_data_uri(const std::vector<std::uint8_t>& pixels, std::size_t height) {
  return data_url("image/png", encode_png({.width = kPlotWidth, .height = height, .pixels = pixels,
                                           .palette = kPalette.data(), .palette_entries = kPalette.size(),
                                           .alpha = true},
                                          "timeline"));
}

// A round label interval: 1, 2, 5, 10, 20, 50, ... rows.
std::size_t label_every(int row_height) {
  const std::size_t wanted = static_cast<std::size_t>((kRowHeight + row_height - 1) / row_height);
  for (std::size_t magnitude = 1;; magnitude *= 10) {
    for (std::size_t m : {1u, 2u, 5u}) {
      if (m * magnitude >= wanted) return m * magnitude;
    }
  }
}

// A report of more tiles than full rows fit: one raster row of pixels per
// tile (each row drawn as the tile is read), with a hover summary per tile
// and labels at intervals.
std::string raster_rows(const ProfileReportView& report, const Frame& frame, std::uint64_t span, int row_height,
                        const PlacedSamples* placed) {
  const std::size_t tiles = report.tiles().size();
  const int plot_height = row_height * static_cast<int>(tiles);
  std::string out;
  // Each tile's row of pixels is drawn as the tile is read; what its hover
  // text says is kept until the picture is placed.
  const double cycles_per_column = static_cast<double>(span) / kPlotWidth;
  std::vector<std::uint8_t> pixels(tiles * kPlotWidth, 0);
  std::vector<std::array<double, kStepKindCount>> weight(kPlotWidth);
  struct Row {
    std::uint32_t physical_tile;
    std::size_t steps;
    KindCycles kinds;
  };
  std::vector<Row> rows;
  rows.reserve(tiles);
  std::size_t first = 0;  // the tile's first sample in `placed`
  for (TileProfileView tile : report.tiles()) {
    const std::size_t steps = tile.samples().size();
    std::uint8_t* row = pixels.data() + rows.size() * kPlotWidth;
    KindCycles kinds;
    if (placed) {
      const std::size_t end = std::min(first + steps, placed->start.size());
      kinds = raster_row(
          [&](auto&& f) {
            for (std::size_t i = first; i < end; ++i) {
              f(placed->start[i], placed->start[i] + placed->cycles[i], static_cast<unsigned>(placed->kind[i]));
            }
          },
          cycles_per_column, row, weight);
      first = end;
    } else {
      kinds = raster_row(
          [&](auto&& f) {
            SampleTimeline line;
            for (CycleSampleView sample : tile.samples()) {
              const std::uint64_t start = line.place(sample.start_cycle(), sample.end_cycle());
              f(start, line.now(), kind_index(sample.step().kind()));
            }
          },
          cycles_per_column, row, weight);
    }
    rows.push_back({tile.physical_tile(), steps, kinds});
  }
  out += fmt::format(
      R"(<image x="{}" y="{}" width="{}" height="{}" preserveAspectRatio="none" style="image-rendering:pixelated" xlink:href="{}"/>)"
      "\n",
      kLabelWidth, kTop, kPlotWidth, plot_height, png_data_uri(pixels, tiles));
  const std::size_t every = label_every(row_height);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const int y = kTop + static_cast<int>(r) * row_height;
    const KindCycles& kinds = rows[r].kinds;
    // One summary per tile: its row is too thin to point at single steps.
    out += fmt::format(
        R"(<rect class="tile" x="{}" y="{}" width="{}" height="{}" fill="transparent"><title>tile {} | {} steps | {} cycles ({:.3f} µs) | {}</title></rect>)"
        "\n",
        kLabelWidth, y, kPlotWidth, row_height, rows[r].physical_tile, rows[r].steps, kinds.total(),
        static_cast<double>(kinds.total()) * frame.us_per_cycle, kinds.shares());
    if (r % every == 0) {
      out += fmt::format(
          R"(<line x1="{0}" y1="{1}" x2="{2}" y2="{1}" stroke="currentColor"/><text x="{3}" y="{4}" text-anchor="end">tile {5}</text>)"
          "\n",
          kLabelWidth - 4, y, kLabelWidth, kLabelWidth - 6, y + 4, rows[r].physical_tile);
    }
  }
  return out;
}

// The time axis: about ten ticks at round values, in the unit their step
// reads best in (200 ms, not 200000 µs).
std::string time_axis(const Frame& frame, std::uint64_t span) {
  const double total_us = static_cast<double>(span) * frame.us_per_cycle;
  const double raw_step = std::max(total_us / 10, 1e-6);
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw_step)));
  double step_us = 10 * magnitude;
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * magnitude >= raw_step) {
      step_us = m * magnitude;
      break;
    }
  }
  const int axis_y = kTop - 8;
  std::string out = fmt::format(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="currentColor"/>)" "\n", kLabelWidth,
                                axis_y, kLabelWidth + kPlotWidth, axis_y);
  const auto [unit, unit_us] = step_us >= 1e6 ? std::pair("s", 1e6) : step_us >= 1e3 ? std::pair("ms", 1e3)
                                                                                    : std::pair("µs", 1.0);
  for (std::uint64_t k = 0; static_cast<double>(k) * step_us <= total_us + 1e-9; ++k) {
    const double us = static_cast<double>(k) * step_us;
    const double x = kLabelWidth + us / frame.us_per_cycle * frame.x_per_cycle;
    out += fmt::format(R"(<line x1="{0:.1f}" y1="{1}" x2="{0:.1f}" y2="{2}" stroke="currentColor"/><text x="{0:.1f}" y="{3}" text-anchor="middle">{4:g} {5}</text>)" "\n",
                       x, axis_y - 4, axis_y, axis_y - 8, us / unit_us, unit);
  }
  return out;
}

}  // namespace

TimelinePicture timeline_svg(const ProfileReportView& report, const std::string& path, const PlacedSamples* placed) {
  require_clock(report, path);
  const std::uint64_t clock_hz = report.clock_hz();
  const std::size_t tiles = report.tiles().size();
  // A first pass finds the scale: the longest time line.
  std::uint64_t span = 1;
  if (placed) {
    for (std::size_t i = 0; i < placed->start.size(); ++i) span = std::max(span, placed->start[i] + placed->cycles[i]);
  } else {
    for (TileProfileView tile : report.tiles()) span = std::max(span, span_of(tile));
  }
  const Frame frame{clock_hz, 1e6 / static_cast<double>(clock_hz),
                    static_cast<double>(kPlotWidth) / static_cast<double>(span)};
  const bool thin = tiles * kRowHeight > kMaxPlotHeight;
  const int row_height = thin ? std::max(1, kMaxPlotHeight / static_cast<int>(tiles)) : kRowHeight;
  const int plot_height = row_height * static_cast<int>(tiles);
  const int legend_y = kTop + plot_height + 20;
  const int height = legend_y + 30;

  std::string out;
  out += fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="{0}" height="{1}" viewBox="0 0 {0} {1}" font-family="system-ui, sans-serif" font-size="11" fill="currentColor">
<title>{2}</title>
)",
                        kLabelWidth + kPlotWidth + 20, height, xml_escape(path));
  out += time_axis(frame, span);

  if (!thin) {
    int y = kTop;
    for (TileProfileView tile : report.tiles()) {
      vector_row(out, frame, y, tile.physical_tile(), timed_samples(tile));
      y += kRowHeight;
    }
  } else {
    out += raster_rows(report, frame, span, row_height, placed);
  }
  for (std::size_t k = 0; k < kStepKindCount; ++k) {
    const int x = kLabelWidth + static_cast<int>(k) * 150;
    out += fmt::format(R"(<rect x="{}" y="{}" width="12" height="12" fill="{}"/><text x="{}" y="{}">{}</text>)" "\n", x,
                          legend_y, kColours[k], x + 16, legend_y + 10, kStepKindNames[k]);
  }
  out += "</svg>\n";
  return {std::move(out), tiles, static_cast<double>(span) * frame.us_per_cycle};
}

}  // namespace cli
