// PNG, through libpng's simplified API: the one encoder of the tool's
// pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace cli {

// A picture of palette indices, a byte per pixel, rows of `width` bytes;
// its palette RGB (3 bytes an entry) or RGBA (4).
struct PalettePicture {
  std::size_t width = 0, height = 0;
  std::span<const std::uint8_t> pixels;
  const void* palette = nullptr;
  std::size_t palette_entries = 0;
  bool alpha = false;
  bool fast = false;  // speed over the last few per cent of size
};

// Ends the command (naming `what`) when libpng fails.
std::vector<std::uint8_t> encode_png(const PalettePicture& picture, const char* what);

}  // namespace cli
