// The tool's one sequential colour scale, for a share from 0 to 1: dark blue
// to yellow, even in perceived lightness, so that more reads as brighter on
// any screen and in grey print. The pictures that colour by a share (tile
// memory, the tiles x groups picture) use it, so one legend reads for all.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace cli {

using Rgb = std::array<std::uint8_t, 3>;

inline Rgb scale_colour(double share) {
  static constexpr std::array<std::array<double, 3>, 6> kStops = {
      {{68, 1, 84}, {65, 68, 135}, {42, 120, 142}, {34, 168, 132}, {122, 209, 81}, {253, 231, 37}}};
  share = std::clamp(share, 0.0, 1.0);
  const double at = share * (kStops.size() - 1);
  const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(at), kStops.size() - 2);
  const double f = at - static_cast<double>(i);
  Rgb out{};
  for (std::size_t c = 0; c < 3; ++c) {
    out[c] = static_cast<std::uint8_t>(std::lround(kStops[i][c] + f * (kStops[i + 1][c] - kStops[i][c])));
  }
  return out;
}

// "#rrggbb", for SVG and the page.
inline std::string hex_colour(const Rgb& c) { return fmt::format("#{:02x}{:02x}{:02x}", c[0], c[1], c[2]); }
inline std::string scale_fill(double share) { return hex_colour(scale_colour(share)); }

// The step kinds' colours, by the kind's value (Exchange, Compute,
// Synchronization, Idle): the timeline's and the page's.
inline constexpr std::array<Rgb, 4> kKindColours = {{{0x4e, 0x79, 0xa7}, {0xf2, 0x8e, 0x2b}, {0xe1, 0x57, 0x59},
                                                    {0xba, 0xb0, 0xac}}};

}  // namespace cli
