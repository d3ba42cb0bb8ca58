#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "child_process.hpp"
#include "fixtures.hpp"

using namespace vorn_package;

namespace {

Application tile_with(std::vector<Segment> segments, std::uint32_t tile = 0) {
  Application app;
  app.tiles.push_back(TileImage{.physical_tile = tile, .segments = std::move(segments)});
  return app;
}

TEST(TileImage, SampleImageAndItsEvent) {
  fixtures::EventLog events;
  auto image = fixtures::sample().tile_image(0);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(*image, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
  auto records = events.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Trace);
  EXPECT_EQ(records[0].target, "vorn_package");
  EXPECT_EQ(records[0].message, "reconstructing tile image");
  EXPECT_EQ(records[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"physical_tile", "0"}, {"load_base", "0x4c000"}, {"image_bytes", "8"}}));
}

TEST(TileImage, GapsAndUnorderedSegments) {
  Application app = tile_with({Segment{.address = 0x4c100, .memory_size = 4, .data = {5, 6, 7, 8}, .flags = 0xFF},
                               Segment{.address = 0x4c000, .memory_size = 8, .data = {1, 2}}});
  auto image = app.tile_image(0);
  ASSERT_TRUE(image.has_value()) << image.error();
  std::vector<std::uint8_t> want(0x104, 0);
  want[0] = 1;
  want[1] = 2;
  want[0x100] = 5;
  want[0x101] = 6;
  want[0x102] = 7;
  want[0x103] = 8;
  EXPECT_EQ(*image, want);
}

TEST(TileImage, ZeroSizedSegments) {
  fixtures::EventLog events;
  // An empty segment below the others lowers the load base.
  auto image = tile_with({Segment{.address = 0x4c010, .memory_size = 2, .data = {9}},
                          Segment{.address = 0x4c00c, .memory_size = 0}})
                   .tile_image(0);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image, (std::vector<std::uint8_t>{0, 0, 0, 0, 9, 0}));
  EXPECT_EQ(events.records().at(0).fields.at(1).second, "0x4c00c");

  auto empty = tile_with({Segment{.address = 0x4c000, .memory_size = 0}}).tile_image(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// The extent says where the image goes and how long it is, without building
// it: the same as the built image, on records and views alike.
TEST(TileImage, ExtentWithoutBuilding) {
  struct Case {
    const char* what;
    std::vector<Segment> segments;
    std::optional<TileExtent> extent;
  };
  const Case cases[] = {
      {"no segments", {}, std::nullopt},
      {"gaps, out of order",
       {Segment{.address = 0x4c100, .memory_size = 4}, Segment{.address = 0x4c000, .memory_size = 8}},
       TileExtent{0x4c000, 0x104}},
      {"an empty segment lowers the base",
       {Segment{.address = 0x4c010, .memory_size = 2}, Segment{.address = 0x4c00c, .memory_size = 0}},
       TileExtent{0x4c00c, 6}},
      {"a segment inside another", {Segment{.address = 0x4c000, .memory_size = 16}, Segment{.address = 0x4c004, .memory_size = 4}},
       TileExtent{0x4c000, 16}},
      // Unvalidated: the end lies past 2^32, and is not wrapped.
      {"past the address space", {Segment{.address = 0xFFFFFFF0, .memory_size = 0x20}}, TileExtent{0xFFFFFFF0, 0x20}},
  };
  for (const Case& c : cases) {
    const Application app = tile_with(c.segments);
    EXPECT_EQ(tile_extent(app.tiles[0]), c.extent) << c.what;
    const std::vector<std::uint8_t> bytes = fixtures::unvalidated(app);
    auto view = PackageView::open(bytes);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(tile_extent(view->tiles()[0]), c.extent) << c.what;
    if (auto image = app.tile_image(0); image && c.extent) {
      EXPECT_EQ(image->size(), c.extent->image_bytes) << c.what;
    }
  }
}

TEST(TileImage, Errors) {
  fixtures::EventLog events;
  EXPECT_EQ(fixtures::sample().tile_image(3).error(), PackageError::invalid("unknown tile 3"));
  EXPECT_EQ(tile_with({}, 4).tile_image(4).error(), PackageError::invalid("tile has no loadable segments"));
  EXPECT_TRUE(events.records().empty());  // no event when the tile is not found or empty

}

// Applications that skipped validation. Each case runs in a child under an
// address-space limit of 64 MiB over what it holds: an image of gigabytes, an
// escaped std::bad_alloc or a write outside the image shows as a dead child.
TEST(TileImage, UnvalidatedApplicationsFailCleanly) {
  struct Case {
    const char* what;
    std::vector<Segment> segments;
    const char* message;
  };
  const Case cases[] = {
      {"data longer than its memory", {Segment{.address = 0x4c000, .memory_size = 2, .data = {1, 2, 3}}},
       "segment at 0x4c000 on tile 0 holds 3 data bytes but has memory size 2"},
      {"segment end past 32 bits below another",
       {Segment{.address = 0x10, .memory_size = 1}, Segment{.address = 0xFFFFFFF0, .memory_size = 0x20}},
       "segment at 0xfffffff0 on tile 0 extends past the 32-bit address space"},
      // The end check must add the memory size to the address, not to the
      // offset from the load base: 0xfffffff0 + 0x20 passes 2^32.
      {"segment end past 32 bits above the load base",
       {Segment{.address = 0x4c000, .memory_size = 4}, Segment{.address = 0xFFFFFFF0, .memory_size = 0x20}},
       "segment at 0xfffffff0 on tile 0 extends past the 32-bit address space"},
      {"segment ending exactly at 2^32",
       {Segment{.address = 0x4c000, .memory_size = 4}, Segment{.address = 0xFFFFFFF0, .memory_size = 0x10}},
       "segment at 0xfffffff0 on tile 0 extends past the 32-bit address space"},
      // Segments far apart: an image of about 4 GiB, mostly zeros.
      {"image of 4 GiB", {Segment{.address = 0x10, .memory_size = 1}, Segment{.address = 0xFFFFF000, .memory_size = 0x10}},
       "image of tile 0 spans 4294963200 bytes, more than the tile memory size of 638976 bytes"},
      {"image one byte longer than the window",
       {Segment{.address = 0x4c000, .memory_size = 1}, Segment{.address = 0xe7fff, .memory_size = 2}},
       "image of tile 0 spans 638977 bytes, more than the tile memory size of 638976 bytes"},
      {"image as long as the window", {Segment{.address = 0x1000, .memory_size = 0x9c000, .data = {1}}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Application app = tile_with(c.segments);
    auto o = child_process::run(
        [&] {
          auto image = app.tile_image(0);
          return image ? fmt::format("image of {} bytes", image->size()) : image.error().message();
        },
        std::size_t{16} << 20);
    EXPECT_TRUE(o.exited) << "the child died";
    EXPECT_EQ(o.text, c.message ? std::string(c.message) : "image of 638976 bytes");
  }
}

TEST(TileImage, FirstOfDuplicateTilesAndOverlapsInListOrder) {
  Application app = tile_with({Segment{.address = 0x4c000, .memory_size = 4, .data = {1, 1, 1, 1}},
                               Segment{.address = 0x4c002, .memory_size = 4, .data = {2, 2}}});
  app.tiles.push_back(TileImage{.physical_tile = 0, .segments = {Segment{.address = 0x4c000, .memory_size = 1}}});
  auto image = app.tile_image(0);
  ASSERT_TRUE(image.has_value());
  // Overlapping memory (never after validation): later segments win.
  EXPECT_EQ(*image, (std::vector<std::uint8_t>{1, 1, 2, 2, 0, 0}));
}

}  // namespace
