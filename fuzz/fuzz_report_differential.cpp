// The owned report reader against the view: equal reports or equal errors.
#include <cstdlib>

#include <vorn_package/vorn_package.hpp>

// Each input goes through both readers: ProfileReport::read directly, and the view's open then
// to_report, so that a difference between them aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_package;
  std::span<const std::uint8_t> input(data, size);
  auto owned = ProfileReport::read(input);
  // The lambda turns the view's two steps into one std::expected of the same type as the owned
  // result, so that the two compare directly.
  std::expected<ProfileReport, PackageError> viewed = [&]() -> std::expected<ProfileReport, PackageError> {
    auto view = ProfileReportView::open(input);
    if (!view) return std::unexpected(view.error());
    return view->to_report();
  }();
  if (owned.has_value() != viewed.has_value()) std::abort();
  // With both results present the reports must be equal, and with neither the errors must be
  // equal.
  if (owned ? !(*owned == *viewed) : !(owned.error() == viewed.error())) std::abort();
  return 0;
}
