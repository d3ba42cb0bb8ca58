// A report's tiles for the threads that share a pass over them. Cap'n Proto's
// reader counts the words it reads in one shared place, which threads
// reading through the same reader fight over (two threads ran slower than
// one); each worker past the first reads through its own reader of the
// same checked message, made when it first asks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <capnp/serialize.h>

#include <vorn_package/views.hpp>

namespace vorn_package::detail {

class TileReaders {
 public:
  TileReaders(const ProfileReportView& report, unsigned workers);
  TileReaders(TileReaders&&) = delete;
  ~TileReaders();

  std::size_t size() const noexcept { return tiles_.size(); }
  // Tile `index` as worker `worker` reads it (the worker's own thread only).
  TileProfileView tile(unsigned worker, std::size_t index) noexcept;

 private:
  struct Reader;
  const ProfileReportView& report_;
  TileProfileViews tiles_;
  std::vector<std::unique_ptr<Reader>> readers_;
};

}  // namespace vorn_package::detail
