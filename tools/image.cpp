// image: the flat load image of a tile (like objcopy -O binary), or of every
// tile into a directory; all files appear, or none does.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli.hpp"
#include "options.hpp"
#include "inputs.hpp"
#include "output.hpp"

namespace cli {
namespace {

int image(const std::string& path, std::optional<std::uint32_t> tile, bool all, const std::string& out) {
  auto package = open_valid_package(path);
  const PackageView& app = package->view;
  OutputSet outputs;
  std::string summary;
  auto one = [&](const TileView& t, const std::string& target) {
    auto image = app.tile_image(t.physical_tile());
    if (!image) fail(fmt::format("tile {}", t.physical_tile()), image.error());
    if (target == "-") {  // one image, on standard output for a pipe
      Output file(target);
      file.write(*image);
      file.commit();
      return;
    }
    Output& file = outputs.add(target);
    file.write(*image);
    file.finish();
    // A tile with an image has segments, and so an extent.
    summary += fmt::format("tile {}: load base {}, {} bytes -> {}\n", t.physical_tile(), hex(tile_extent(t)->load_base),
                           image->size(), target);
  };
  if (all) {
    outputs.directory(out);
    for (TileView t : app.tiles()) {
      if (t.segments().empty()) continue;  // nothing to load
      one(t, (std::filesystem::path(out) / fmt::format("tile-{}-{}.bin", t.physical_tile(), hex(tile_extent(t)->load_base)))
                 .string());
    }
  } else {
    auto tiles = app.tiles();
    auto found = std::find_if(tiles.begin(), tiles.end(), [&](const TileView& t) { return t.physical_tile() == *tile; });
    if (found == tiles.end()) fail(path, PackageError::invalid(fmt::format("unknown tile {}", *tile)));
    one(*found, out);
  }
  // Every image appears, or none does.
  outputs.commit();
  print_out(summary);
  return 0;
}

}  // namespace

Command add_image(CLI::App& tool) {
  struct Options {
    std::string package, out;
    std::uint32_t tile = 0;
    bool all = false;
  };
  auto o = std::make_shared<Options>();
  auto* command = tool.add_subcommand("image", "Flat load image of a tile, like objcopy -O binary");
  command->add_option("PACKAGE", o->package)->required();
  auto* tile = command->add_option("--tile", o->tile, "Physical tile")->check(whole_number(0, UINT32_MAX));
  auto* all = command->add_flag("--all", o->all, "Every tile, one file per tile in the -o directory");
  tile->excludes(all);
  command->add_option("-o,--output", o->out, "Output file (or directory with --all)")->required();
  return {command, [o, tile] {
            if (!o->all && tile->count() == 0) fail(kIoError, "image", "give --tile N or --all");
            return image(o->package, o->all ? std::nullopt : std::optional(o->tile), o->all, o->out);
          }};
}

}  // namespace cli
