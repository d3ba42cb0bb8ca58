// Report view: any input opens or gives a PackageError; an opened view
// answers every accessor and decodes.
#include <cstdlib>

#include <vorn_package/vorn_package.hpp>

#include "touch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_package;
  auto view = ProfileReportView::open(std::span(data, size));
  if (!view) return 0;
  const std::uint64_t sum = view->schema_version() + fuzz::touch_fields<ProfileReport>(*view);
  auto report = view->to_report();
  if (!report && report.error().kind() != PackageError::Kind::Capnp) std::abort();
  volatile std::uint64_t keep = sum;
  (void)keep;
  return 0;
}
