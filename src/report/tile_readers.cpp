#include "report/tile_readers.hpp"

#include <vorn_package/profile.capnp.h>
#include <vorn_package/reader_options.hpp>

#include "codec/view_state.hpp"

namespace vorn_package::detail {

// A worker's reader and the tiles seen through it; the views it makes are
// those open() checked, as the message is the same bytes.
struct TileReaders::Reader : StructView {
  explicit Reader(std::span<const std::uint8_t> bytes)
      : message(kj::arrayPtr(reinterpret_cast<const capnp::word*>(bytes.data()), bytes.size() / sizeof(capnp::word)),
                capnp_reader_options()) {
    try {
      root = message.getRoot<capnp::AnyStruct>();
    } catch (...) {
      // The bytes changed since they were checked: as the views do, read
      // nothing and note the change.
      note_changed_bytes(bytes.data());
    }
    tiles = read_list<TileProfileViews>(root, key(), [&] { return root.as<profile_capnp::Profile>().getTiles(); });
  }
  capnp::FlatArrayMessageReader message;
  capnp::AnyStruct::Reader root;
  TileProfileViews tiles;
};

TileReaders::TileReaders(const ProfileReportView& report, unsigned workers)
    : report_(report), tiles_(report.tiles()), readers_(workers) {}

TileReaders::~TileReaders() = default;

TileProfileView TileReaders::tile(unsigned worker, std::size_t index) noexcept {
  if (worker == 0) return tiles_[index];
  std::unique_ptr<Reader>& reader = readers_[worker];
  if (!reader) {
    try {
      reader = std::make_unique<Reader>(report_.message_bytes());
    } catch (...) {
      return tiles_[index];  // no memory for a reader: share the first
    }
  }
  // A message that changed may show fewer tiles to a later reader.
  return index < reader->tiles.size() ? reader->tiles[index] : tiles_[index];
}

}  // namespace vorn_package::detail
