// The owned reader against the view: for any input, Application::read and
// PackageView::open -> validate -> to_application give equal applications or
// equal errors. Anything else is a crash.
#include <cstdlib>

#include <vorn_package/vorn_package.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_package;
  std::span<const std::uint8_t> input(data, size);
  auto owned = Application::read(input);
  std::expected<Application, PackageError> viewed = [&]() -> std::expected<Application, PackageError> {
    auto view = PackageView::open(input);
    if (!view) return std::unexpected(view.error());
    if (auto valid = view->validate(); !valid) return std::unexpected(valid.error());
    return view->to_application();
  }();
  if (owned.has_value() != viewed.has_value()) std::abort();
  if (owned ? !(*owned == *viewed) : !(owned.error() == viewed.error())) std::abort();
  if (owned) {
    // And the operations on both agree.
    auto view = PackageView::open(input);
    for (const TileImage& tile : owned->tiles) {
      auto a = owned->tile_image(tile.physical_tile);
      auto b = view->tile_image(tile.physical_tile);
      if (a.has_value() != b.has_value() || (a ? *a != *b : !(a.error() == b.error()))) std::abort();
    }
  }
  return 0;
}
