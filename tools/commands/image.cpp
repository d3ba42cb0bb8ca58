// image: the flat load image of a tile (like objcopy -O binary), or of every
// tile into a directory; all files appear, or none does.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/cli.hpp"
#include "core/options.hpp"
#include "core/inputs.hpp"
#include "core/output.hpp"
#include "core/output_directory.hpp"
#include "core/standard_output.hpp"
#include "render/text.hpp"

namespace cli {
namespace {

// "tile-N-0xBASE.bin": the name of a tile's image in an --all directory.
bool is_image_name(std::string_view name) {
  static const std::regex pattern("tile-[0-9]+-0x[0-9a-f]+\\.bin");
  return std::regex_match(name.begin(), name.end(), pattern);
}

std::vector<std::uint8_t> image_of(const PackageView& app, const TileView& t) {
  auto image = app.tile_image(t.physical_tile());
  if (!image) fail(fmt::format("tile {}", t.physical_tile()), image.error());
  return std::move(*image);
}

// A tile with an image has segments, and so an extent.
std::string line_of(const TileView& t, std::size_t bytes, const std::string& target) {
  return fmt::format("tile {}: load base {}, {} bytes -> {}\n", t.physical_tile(), hex(tile_extent(t)->load_base),
                     bytes, display(target));
}

int image(const std::string& path, std::optional<std::uint32_t> tile, bool all, const std::string& out) {
  auto package = open_valid_package(path);
  const PackageView& app = package->view;
  std::string summary;
  if (all) {
    // Every image appears, or none does: the directory is the command's own.
    OutputDirectory images(out, is_image_name);
    for (TileView t : app.tiles()) {
      if (t.segments().empty()) continue;  // nothing to load
      const std::string name = fmt::format("tile-{}-{}.bin", t.physical_tile(), hex(tile_extent(t)->load_base));
      const auto bytes = image_of(app, t);
      Output& file = images.add(name);
      file.write(bytes);
      file.finish();
      summary += line_of(t, bytes.size(), images.path_of(name));
    }
    images.commit();
  } else {
    auto tiles = app.tiles();
    auto found = std::find_if(tiles.begin(), tiles.end(), [&](const TileView& t) { return t.physical_tile() == *tile; });
    if (found == tiles.end()) fail(path, PackageError::invalid(fmt::format("unknown tile {}", *tile)));
    const auto bytes = image_of(app, *found);
    Output file(out);
    file.write(bytes);
    file.commit();
    if (out == "-") return 0;  // the image is standard output
    summary = line_of(*found, bytes.size(), out);
  }
  print_out(summary);
  return 0;
}

}  // namespace

Command add_image(CLI::App& command) {
  struct Options {
    std::string package, out;
    std::uint32_t tile = 0;
    bool all = false;
  };
  auto o = std::make_shared<Options>();
  command.add_option("PACKAGE", o->package)->required();
  auto* tile = command.add_option("--tile", o->tile, "Physical tile")->check(whole_number(0, UINT32_MAX));
  auto* all = command.add_flag("--all", o->all, "Every tile, one file per tile in the -o directory");
  tile->excludes(all);
  command.add_option("-o,--output", o->out, "Output file (or directory with --all)")->required();
  command.footer(
      "The flat load image of a tile, like objcopy -O binary: its memory from the\n"
      "load base, each segment's data in place and zeros elsewhere; the load base is\n"
      "printed. With --all, one file per tile (tile-N-0xBASE.bin) in the directory of\n"
      "-o, all of them or none.");
  return {&command, [o, tile] {
            if (!o->all && tile->count() == 0) fail(kIoError, "image", "give --tile N or --all");
            return image(o->package, o->all ? std::nullopt : std::optional(o->tile), o->all, o->out);
          }};
}

}  // namespace cli
