/*
 * Makes the per-worker lists of a report's tiles and of a package's profiling plans. Worker 0 uses
 * the view's own list. Every other worker rereads that list through its own reader of the message
 * bytes, using the lambda given here.
 */
#include "codec/worker_lists.hpp"

#include <vorn_package/application.capnp.h>
#include <vorn_package/profile.capnp.h>

namespace vorn_package::detail {

WorkerLists<TileProfileViews> report_tiles(const ProfileReportView& report, unsigned workers) {
  return {report.message_bytes(), report.tiles(), workers, [](capnp::AnyStruct::Reader root, ViewKey key) {
            return read_list<TileProfileViews>(root, key, [&] { return root.as<profile_capnp::Profile>().getTiles(); });
          }};
}

WorkerLists<TileProfilePlanViews> package_profile_plans(const PackageView& package, unsigned workers) {
  return {package.message_bytes(), package.profile_tiles(), workers, [](capnp::AnyStruct::Reader root, ViewKey key) {
            return read_list<TileProfilePlanViews>(
                root, key, [&] { return root.as<application_capnp::Application>().getProfileTiles(); });
          }};
}

}  // namespace vorn_package::detail
