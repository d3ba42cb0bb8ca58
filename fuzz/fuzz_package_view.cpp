// Package view: any input opens or gives a PackageError; an opened view
// answers every accessor, validates, rebuilds every tile image it has and
// decodes, without a crash or a read outside the input.
#include <cstdlib>

#include <vorn_package/vorn_package.hpp>

namespace {

using namespace vorn_package;

std::uint64_t touch_step(const ProfileStepView& step) {
  std::uint64_t sum = step.local_index() + step.phase() + step.epoch() + step.operation().size() +
                      static_cast<unsigned>(step.kind()) + step.kernel().size() + step.exchange_event_cycles();
  for (auto m : step.metadata()) sum += m.name().size() + m.value().size();
  for (auto a : step.exchange_activities()) sum += static_cast<unsigned>(a.kind()) + a.start_cycle() + a.end_cycle();
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto view = PackageView::open(std::span(data, size));
  if (!view) return 0;
  std::uint64_t sum = view->compiler_version().size();
  for (auto tile : view->tiles()) {
    sum += tile.physical_tile() + tile.entry_point() + tile.command_address() + tile.diagnostic_address();
    for (auto s : tile.segments()) {
      auto bytes = s.data();
      for (std::uint8_t b : bytes) sum += b;
      sum += s.address() + s.memory_size() + s.flags();
    }
    auto image = view->tile_image(tile.physical_tile());
    if (image) sum += image->size();
  }
  for (const auto& list : {view->inputs(), view->outputs(), view->weights()}) {
    for (auto b : list) {
      sum += b.name().size() + b.dtype().size() + binding_size(b);
      for (std::uint32_t d : b.shape()) sum += d;
      for (auto s : b.slices()) sum += s.tile() + s.tile_address() + s.file_offset() + s.size();
    }
  }
  auto exchange = view->host_exchange();
  sum += exchange.startup_mark() + exchange.command_page() + exchange.command_offset();
  for (auto p : exchange.pages()) sum += p.index() + p.size();
  for (std::uint32_t a : exchange.attach_order()) sum += a;
  for (auto c : exchange.calls()) {
    sum += c.name().size() + c.command() + c.phases() + c.invocations();
    for (const auto& slices : {c.inputs(), c.outputs()}) {
      for (auto s : slices) sum += s.page() + s.page_offset() + s.file_offset() + s.size();
    }
    for (std::uint32_t e : c.input_batch_ends()) sum += e;
    for (std::uint32_t e : c.output_batch_ends()) sum += e;
  }
  for (auto e : view->entry_points()) sum += e.name().size() + e.command() + e.external_syncs();
  for (auto w : view->device_config_writes()) sum += w.offset() + w.value();
  for (auto p : view->profile_tiles()) {
    sum += p.physical_tile();
    for (auto step : p.steps()) sum += touch_step(step);
  }
  for (auto s : view->debug_symbols()) sum += s.name().size() + s.address();
  for (auto r : view->debug_regions()) sum += r.physical_tile() + r.address() + r.size() + r.name().size();
  auto valid = view->validate();
  auto app = view->to_application();
  if (!app && app.error().kind() != PackageError::Kind::Capnp) std::abort();  // only memory can fail it
  if (valid && app && !app->validate()) std::abort();
  volatile std::uint64_t keep = sum;
  (void)keep;
  return 0;
}
