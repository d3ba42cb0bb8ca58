#include "pictures/png.hpp"

#include <png.h>

#include <memory>

#include <fmt/format.h>

#include "core/cli.hpp"

namespace cli {

std::vector<std::uint8_t> encode_png(const PalettePicture& picture, const char* what) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = picture.alpha ? PNG_FORMAT_RGBA_COLORMAP : PNG_FORMAT_RGB_COLORMAP;
  image.colormap_entries = static_cast<png_uint_32>(picture.palette_entries);
  if (picture.fast) image.flags |= PNG_IMAGE_FLAG_FAST;
  // Compressed once, into room for the worst case, left uninitialised: the
  // pages the PNG does not reach are never touched.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  const std::unique_ptr<std::uint8_t[]> room(new std::uint8_t[size]);
  if (!png_image_write_to_memory(&image, room.get(), &size, 0, picture.pixels.data(),
                                 static_cast<png_int_32>(picture.width), picture.palette)) {
    fail(kIoError, what, fmt::format("PNG encoding failed: {}", image.message));
  }
  return std::vector<std::uint8_t>(room.get(), room.get() + size);
}

}  // namespace cli
