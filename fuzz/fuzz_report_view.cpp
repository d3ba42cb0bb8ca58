// Report view: any input opens or gives a PackageError; an opened view
// answers every accessor and decodes.
#include <cstdlib>

#include <vorn_package/vorn_package.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_package;
  auto view = ProfileReportView::open(std::span(data, size));
  if (!view) return 0;
  std::uint64_t sum = view->clock_hz() + view->schema_version();
  for (auto tile : view->tiles()) {
    sum += tile.physical_tile();
    for (auto sample : tile.samples()) {
      auto step = sample.step();
      sum += sample.start_cycle() + sample.end_cycle() + step.local_index() + step.phase() + step.epoch() +
             step.operation().size() + static_cast<unsigned>(step.kind()) + step.kernel().size() +
             step.exchange_event_cycles();
      for (auto m : step.metadata()) sum += m.name().size() + m.value().size();
      for (auto a : step.exchange_activities()) sum += static_cast<unsigned>(a.kind()) + a.start_cycle() + a.end_cycle();
    }
  }
  auto report = view->to_report();
  if (!report && report.error().kind() != PackageError::Kind::Capnp) std::abort();
  volatile std::uint64_t keep = sum;
  (void)keep;
  return 0;
}
