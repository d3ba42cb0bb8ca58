// A checked message's list for the threads that share a pass over it.
// Cap'n Proto's reader counts the words it reads in one shared place, which
// threads reading through the same reader fight over (two threads ran
// slower than one); each worker past the first reads through its own reader
// of the same checked bytes, made when it first asks. The views it makes are
// those open() checked: the message is the same bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <capnp/any.h>
#include <capnp/serialize.h>

#include <vorn_package/reader_options.hpp>
#include <vorn_package/views.hpp>

#include "codec/view_state.hpp"

namespace vorn_package::detail {

template <class Views>
class WorkerLists {
 public:
  // The list `read(root, key)` reads from a message's root; `first` is that
  // list as the view's own reader gives it (worker 0's).
  using Read = std::function<Views(capnp::AnyStruct::Reader root, ViewKey key)>;

  WorkerLists(std::span<const std::uint8_t> message, Views first, unsigned workers, Read read)
      : message_(message), first_(first), read_(std::move(read)), readers_(workers) {}

  std::size_t size() const noexcept { return first_.size(); }

  // Element `index` as worker `worker` reads it (on the worker's own thread).
  auto at(unsigned worker, std::size_t index) noexcept {
    if (worker == 0) return first_[index];
    std::unique_ptr<Reader>& reader = readers_[worker];
    if (!reader) {
      try {
        reader = std::make_unique<Reader>(message_, read_);
      } catch (...) {
        return first_[index];  // no memory for a reader: share the first
      }
    }
    // A message that changed may show a shorter list to a later reader.
    return index < reader->list.size() ? reader->list[index] : first_[index];
  }

 private:
  struct Reader : StructView {
    Reader(std::span<const std::uint8_t> bytes, const Read& read)
        : message(kj::arrayPtr(reinterpret_cast<const capnp::word*>(bytes.data()), bytes.size() / sizeof(capnp::word)),
                  capnp_reader_options()) {
      list = read(root_of_checked(message, bytes.data()), key());
    }
    capnp::FlatArrayMessageReader message;
    Views list;
  };

  std::span<const std::uint8_t> message_;
  Views first_;
  Read read_;
  std::vector<std::unique_ptr<Reader>> readers_;
};

// A report's tiles and a package's profiling plans, per worker.
WorkerLists<TileProfileViews> report_tiles(const ProfileReportView& report, unsigned workers);
WorkerLists<TileProfilePlanViews> package_profile_plans(const PackageView& package, unsigned workers);

}  // namespace vorn_package::detail
