// Packages written from a source a tile at a time against Application::write:
// the same bytes, the same refusals, and nothing left to escape.
#include <cstring>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include <vorn_package/package_in_place.hpp>

using namespace vorn_package;
using namespace fixtures;

namespace {

// A source that hands out an application's own tiles and plans, counting
// how often each is asked for.
class RecordSource : public PackageSource {
 public:
  explicit RecordSource(Application app) : app_(std::move(app)) {}
  const Application& frame() const override { return app_; }
  std::size_t tile_count() const override { return app_.tiles.size(); }
  TileImage tile(std::size_t i) const override {
    ++asked;
    if (throw_at && *throw_at == i) throw std::runtime_error("the tile generator broke");
    TileImage tile = app_.tiles[i];
    if (grows && asked > app_.tiles.size() + app_.profile_tiles.size()) {
      tile.segments.push_back(Segment{0x4d000, 4000, std::vector<std::uint8_t>(4000, 7), 1});
    }
    return tile;
  }
  std::size_t plan_count() const override { return app_.profile_tiles.size(); }
  TileProfilePlan plan(std::size_t i) const override {
    ++asked;
    return app_.profile_tiles[i];
  }
  mutable std::size_t asked = 0;
  std::optional<std::size_t> throw_at;
  bool grows = false;  // the second time a tile is asked for, it holds more

 private:
  Application app_;
};

// Written into memory the way a mapping is given: zeroed words of the size
// asked for.
struct Placed {
  std::vector<std::uint64_t> words;
  std::uint64_t asked = 0;
  std::function<std::span<std::uint8_t>(std::uint64_t)> place() {
    return [this](std::uint64_t size) {
      asked = size;
      words.assign(size / 8 + 1, 0);
      return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(words.data()), size);
    };
  }
  std::vector<std::uint8_t> bytes(std::uint64_t size) const {
    const auto* b = reinterpret_cast<const std::uint8_t*>(words.data());
    return {b, b + size};
  }
};

// Large enough to spread over many segments: 40 tiles with 40 KB each, 300
// profiled steps on every tile.
Application spread_over_segments() {
  Application app = rich();
  for (std::uint32_t t = static_cast<std::uint32_t>(app.tiles.size()); t < 40; ++t) {
    std::vector<std::uint8_t> data(40000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + t);
    app.tiles.push_back(TileImage{.physical_tile = 100 + t, .entry_point = 0x4c000, .command_address = 0x4c000,
                                  .diagnostic_address = 0x4c000, .segments = {Segment{0x4c000, 40000, data, 5}}});
    TileProfilePlan plan{.physical_tile = 100 + t};
    for (std::uint32_t i = 0; i < 300; ++i) {
      plan.steps.push_back(ProfileStep{.local_index = i, .phase = i / 3, .operation = "layer.op" + std::to_string(i),
                                       .kind = ProfileStepKind::Compute, .kernel = "gemm",
                                       .metadata = {{"reason", "OperatorKernel"}}});
    }
    app.profile_tiles.push_back(std::move(plan));
  }
  return app;
}

}  // namespace

TEST(PackageInPlace, TheBytesOfApplicationWrite) {
  for (const Application& app : {sample(), rich(), spread_over_segments()}) {
    std::vector<std::uint8_t> expected;
    ASSERT_TRUE(app.write(expected).has_value());
    RecordSource source(app);
    Placed placed;
    auto written = write_package(source, placed.place());
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*written, placed.asked);
    EXPECT_EQ(placed.bytes(*written), expected);
    // Each tile and plan made twice: to size the message, then to build it.
    EXPECT_EQ(source.asked, 2 * (app.tiles.size() + app.profile_tiles.size()));
  }
}

TEST(PackageInPlace, RefusesWhatApplicationWriteRefuses) {
  struct Case {
    const char* what;
    std::function<void(Application&)> edit;
  };
  const Case cases[] = {
      {"a plan of a tile the package lacks", [](Application& a) { a.profile_tiles[0].physical_tile = 4000; }},
      {"steps out of order", [](Application& a) { std::swap(a.profile_tiles[1].steps[0], a.profile_tiles[1].steps[1]); }},
      {"overlapping segments", [](Application& a) { a.tiles[0].segments.push_back(a.tiles[0].segments[0]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Application app = rich();
    c.edit(app);
    std::vector<std::uint8_t> unused;
    auto expected = app.write(unused);
    ASSERT_FALSE(expected.has_value());
    Placed placed;
    auto written = write_package(RecordSource(app), placed.place());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), expected.error());
  }
}

TEST(PackageInPlace, ASourceThatThrowsOrChangesOrTooLittleRoomIsAnError) {
  RecordSource source(rich());
  source.throw_at = 1;
  Placed placed;
  auto thrown = write_package(source, placed.place());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_NE(thrown.error().message().find("the tile generator broke"), std::string::npos) << thrown.error();

  // A source that gives another tile the second time: the message no
  // longer fits its plan, which is an error, never a write past the room.
  RecordSource growing(spread_over_segments());
  growing.grows = true;
  auto grown = write_package(growing, placed.place());
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error().kind(), PackageError::Kind::Capnp) << grown.error();

  std::vector<std::uint64_t> words(4);
  auto small = write_package(RecordSource(rich()), [&](std::uint64_t) {
    return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(words.data()), 32);
  });
  ASSERT_FALSE(small.has_value());
  EXPECT_TRUE(small.error().message().starts_with("the message takes")) << small.error();
}
