// The README's reading-in-place example, compiled and run against the
// installed package: a loader that maps a package and builds each tile's
// image straight from the file.
#include <cstdio>
#include <fstream>

#include <vorn_package/vorn_package.hpp>

int main() {
  using namespace vorn_package;
  {
    Application app;
    app.tiles.push_back(TileImage{.physical_tile = 7, .segments = {Segment{.address = 0x4c000, .memory_size = 8, .data = {1, 2}}}});
    std::vector<std::uint8_t> bytes;
    if (!app.write(bytes)) return 1;
    std::ofstream("app.vpkg", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // From the README:
  auto file = MappedFile::open("app.vpkg");                 // Io error if missing
  if (!file) return 1;
  auto view = PackageView::open(file->bytes());             // checks the structure, copies nothing
  if (!view) return 1;
  if (auto valid = view->validate(); !valid) return 1;      // every rule, as Application::validate
  for (TileView tile : view->tiles()) {
    auto image = view->tile_image(tile.physical_tile());  // one copy of the data, from the file
    if (!image) return 1;
    std::printf("tile %u: %zu bytes at 0x%x\n", tile.physical_tile(), image->size(), tile.segments()[0].address());
  }
  return 0;
}
