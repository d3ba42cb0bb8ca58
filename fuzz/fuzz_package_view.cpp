// Package view: any input opens or gives a PackageError; an opened view
// answers every accessor, validates, rebuilds every tile image it has and
// decodes, without a crash or a read outside the input.
#include <cstdlib>

#include <vorn_package/vorn_package.hpp>

#include "touch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_package;
  auto view = PackageView::open(std::span(data, size));
  if (!view) return 0;
  std::uint64_t sum = fuzz::touch_fields<Application>(*view);
  for (auto tile : view->tiles()) {
    auto image = view->tile_image(tile.physical_tile());
    if (image) sum += image->size();
  }
  for (const auto& list : {view->inputs(), view->outputs(), view->weights()}) {
    for (auto b : list) sum += binding_size(b);
  }
  auto valid = view->validate();
  auto app = view->to_application();
  if (!app && app.error().kind() != PackageError::Kind::Capnp) std::abort();  // only memory can fail it
  if (valid && app && !app->validate()) std::abort();
  volatile std::uint64_t keep = sum;
  (void)keep;
  return 0;
}
