// A package from a PackageSource: the same walk as Application::write(), with
// the tiles and plans asked for one at a time, built in place and then
// checked through a view of what was written.

#include <vorn_package/package_in_place.hpp>

#include <vorn_package/log.hpp>
#include <vorn_package/views.hpp>

#include "base/guard.hpp"
#include "package/writer.hpp"

namespace vorn_package {

PackageSource::~PackageSource() = default;

namespace {

struct SourceParts {
  const PackageSource& source;
  std::size_t tile_count() const { return source.tile_count(); }
  TileImage tile(std::size_t i) const { return source.tile(i); }
  std::size_t plan_count() const { return source.plan_count(); }
  TileProfilePlan plan(std::size_t i) const { return source.plan(i); }
};

}  // namespace

std::expected<std::uint64_t, PackageError> write_package(
    const PackageSource& source, const Place& place) {
  return detail::guarded<detail::Result<std::uint64_t>>([&]() -> detail::Result<std::uint64_t> {
    const Application& frame = source.frame();
    const SourceParts parts{source};
    detail::Plan plan;
    detail::write_application(plan, frame, parts);
    const std::vector<std::uint32_t> segments = plan.sizes();
    const std::uint64_t size = detail::framed_size(segments);
    if (log::enabled(log::Level::Info)) {
      const log::Field fields[] = {{"tiles", std::uint64_t{parts.tile_count()}}, {"bytes", size}};
      log::emit(log::Level::Info, "writing application package in place", fields);
    }
    const std::span<std::uint8_t> out = place(size);
    detail::build_in_place(out, segments, [&](capnp::MessageBuilder& message) {
      detail::Build build(message);
      detail::write_application(build, frame, parts);
    });
    // The records were never whole in memory, so the rules are checked on
    // what was written.
    auto view = PackageView::open(out.first(size));
    if (!view) return std::unexpected(view.error());
    if (auto valid = view->validate(); !valid) return std::unexpected(valid.error());
    log::emit(log::Level::Info, "application package written");
    return size;
  });
}

}  // namespace vorn_package
