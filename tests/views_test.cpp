// Views read in place and answer as the records do.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>

#include <capnp/serialize.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "fixtures.hpp"
#include "package/writer.hpp"

using namespace vorn_package;

namespace {

// A write failure is recorded but the bytes are still returned, so later checks on them fail
// rather than the helper aborting the test.
std::vector<std::uint8_t> written(const Application& app) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(app.write(bytes).has_value());
  return bytes;
}

// Many tiles with segments of a few KiB: a message of many segments.
Application multi_segment() {
  // Forty tiles, each with one segment at 0x4c000. Tile t carries 0x1800 + t bytes all equal to t,
  // so tile 39 holds 6183 bytes of 39. Later tests rely on those exact numbers.
  Application app;
  for (std::uint32_t t = 0; t < 40; ++t) {
    app.tiles.push_back(TileImage{.physical_tile = t,
                                  .segments = {Segment{.address = 0x4c000, .memory_size = 0x2000,
                                                       .data = std::vector<std::uint8_t>(0x1800 + t, static_cast<std::uint8_t>(t))}}});
  }
  return app;
}

// The bytes one position into a new buffer: not aligned to 8.
std::vector<std::uint8_t> after_one_byte(const std::vector<std::uint8_t>& bytes) {
  // The first byte stays zero and is skipped by callers' subspan(1). The copy starts one byte past
  // the vector's allocation, which is aligned to 8.
  std::vector<std::uint8_t> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  return shifted;
}

// Compares pointers only: true when part's bytes lie wholly within whole's, which tells a span
// into the buffer from a copy.
bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Each fixture is written once and read three ways, and every reading must give back the record it
// was written from.
TEST(PackageView, AgreesWithTheOwnedReaderOnValidPackages) {
  struct Case {
    const char* what;
    Application app;
  };
  const Case cases[] = {{"sample", fixtures::sample()}, {"rich", fixtures::rich()}, {"multi-segment", multi_segment()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> bytes = written(c.app);
    // Aligned, unaligned (one byte in), and followed by trailing bytes.
    const std::vector<std::uint8_t> shifted = after_one_byte(bytes);
    // Nine extra bytes after the message. The read must still equal the record, so bytes past the
    // message are ignored.
    std::vector<std::uint8_t> trailing = bytes;
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // The second span starts one byte into shifted and holds exactly the written bytes at an
    // unaligned address.
    for (std::span<const std::uint8_t> input :
         {std::span<const std::uint8_t>(bytes), std::span<const std::uint8_t>(shifted).subspan(1),
          std::span<const std::uint8_t>(trailing)}) {
      EXPECT_TRUE(fixtures::view_agrees(input));
      auto viewed = fixtures::read_through_view(input);
      ASSERT_TRUE(viewed.has_value()) << viewed.error();
      EXPECT_EQ(*viewed, c.app);
    }
  }
}

TEST(PackageView, AccessorsAndOperationsMatchTheRecords) {
  const Application app = fixtures::rich();
  const std::vector<std::uint8_t> bytes = written(app);
  // Opened straight on the written bytes, which are aligned, so the spans it returns can point
  // into bytes itself.
  auto view = PackageView::open(bytes);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->compiler_version(), app.compiler_version);
  ASSERT_EQ(view->tiles().size(), app.tiles.size());
  for (std::size_t t = 0; t < app.tiles.size(); ++t) {
    TileView tile = view->tiles()[t];
    EXPECT_EQ(tile.to_record(), app.tiles[t]);
    EXPECT_EQ(tile.entry_point(), app.tiles[t].entry_point);
    for (std::size_t s = 0; s < app.tiles[t].segments.size(); ++s) {
      SegmentView segment = tile.segments()[s];
      EXPECT_EQ(segment.to_record(), app.tiles[t].segments[s]);
      auto data = segment.data();
      EXPECT_TRUE(std::equal(data.begin(), data.end(), app.tiles[t].segments[s].data.begin(),
                             app.tiles[t].segments[s].data.end()));
      // An empty segment may have no address in the buffer, so only non-empty data is checked for
      // lying inside bytes.
      EXPECT_TRUE(data.empty() || inside(data, bytes));  // in place, not a copy
    }
    // The view and the record must agree both when a tile image is built and, for a tile number
    // the application lacks (12345 below), on the exact error.
    auto image = view->tile_image(app.tiles[t].physical_tile);
    auto expected = app.tile_image(app.tiles[t].physical_tile);
    ASSERT_EQ(image.has_value(), expected.has_value());
    if (image) EXPECT_EQ(*image, *expected);
    else EXPECT_EQ(image.error(), expected.error());
  }
  EXPECT_EQ(view->tile_image(12345).error(), app.tile_image(12345).error());
  // Each pair holds a view range and a pointer to the record vector it must match, so one loop
  // covers inputs, outputs and weights.
  for (auto [views, records] : {std::pair{view->inputs(), &app.inputs}, {view->outputs(), &app.outputs},
                                {view->weights(), &app.weights}}) {
    ASSERT_EQ(views.size(), records->size());
    for (std::size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(views[i].to_record(), (*records)[i]);
      EXPECT_EQ(binding_size(views[i]), binding_size((*records)[i]));
      EXPECT_EQ(views[i].shape().to_vector(), (*records)[i].shape);
    }
  }
  EXPECT_EQ(view->host_exchange().to_record(), app.host_exchange);
  // The rich fixture stores 0xFFFFFFFF invocations and offset 0xFFFFFFFC. Reading them back whole
  // shows no 32-bit value is cut or sign-extended.
  EXPECT_EQ(view->host_exchange().calls()[0].invocations(), 0xFFFFFFFFu);
  EXPECT_EQ(view->entry_points()[1].to_record(), app.entry_points[1]);
  EXPECT_EQ(view->device_config_writes()[1].offset(), 0xFFFFFFFCu);
  EXPECT_EQ(view->profile_tiles()[1].to_record(), app.profile_tiles[1]);
  ProfileStepView step = view->profile_tiles()[1].steps()[0];
  EXPECT_EQ(step.operation(), app.profile_tiles[1].steps[0].operation);
  EXPECT_EQ(step.kind(), ProfileStepKind::Idle);
  EXPECT_EQ(step.exchange_activities()[0].kind(), ProfileExchangeActivityKind::PartnerBusy);
  EXPECT_EQ(step.metadata()[0].value(), "v");
  EXPECT_EQ(view->debug_symbols()[0].to_record(), app.debug_symbols[0]);
  EXPECT_EQ(view->debug_regions()[1].to_record(), app.debug_regions[1]);
  // Ranges work with the standard algorithms.
  auto tiles = view->tiles();
  // The views' iterators work with std::count_if. Exactly one of the rich fixture's tiles has no
  // segments.
  EXPECT_EQ(std::count_if(tiles.begin(), tiles.end(), [](const TileView& t) { return t.segments().empty(); }), 1);
}

// Each invalid application gets a fault the owned validate reports: a repeated segment, and output
// boundaries {1} on host call 1. The view's validate must fail with the same error.
TEST(PackageView, ValidationAndSynthesisMatchTheRecords) {
  // Invalid applications, written by hand: the view's rules give the records'
  // first message.
  Application overlapping = fixtures::sample();
  overlapping.tiles[0].segments.push_back(overlapping.tiles[0].segments[0]);
  Application host = fixtures::rich();
  host.host_exchange.calls[1].output_batch_ends = {1};
  for (const Application& app : {overlapping, host}) {
    const std::vector<std::uint8_t> bytes = fixtures::unvalidated(app);
    auto view = PackageView::open(bytes);
    ASSERT_TRUE(view.has_value());
    auto viewed = view->validate();
    auto owned = app.validate();
    ASSERT_FALSE(viewed.has_value());
    ASSERT_FALSE(owned.has_value());
    EXPECT_EQ(viewed.error(), owned.error());
    EXPECT_TRUE(fixtures::view_agrees(bytes));
  }

  // Synthesis: the plans of an application with a counter binding.
  Application app = fixtures::sample();
  // Tile 4 carries the profile.cycles output (12 bytes) and the two-step plan, while tile 0 keeps
  // the 3-byte prefix output.
  app.tiles.push_back(TileImage{.physical_tile = 4});
  app.outputs = {Binding{.name = "prefix", .slices = {{0, 0x4c000, 0, 3}}},
                 Binding{.name = "profile.cycles", .slices = {{4, 0x4c000, 0, 12}}}};
  app.profile_tiles = {TileProfilePlan{4, {ProfileStep{.local_index = 0, .operation = "a"},
                                           ProfileStep{.local_index = 1, .kernel = "k"}}}};
  const std::vector<std::uint8_t> bytes = written(app);
  auto view = PackageView::open(bytes);
  ASSERT_TRUE(view.has_value());
  // Fifteen bytes, 3 + 12 for the two outputs. Read as little-endian 32-bit words, the last twelve
  // are 100, 250 and 400. Cut to 14 below, both readers must fail with the same error.
  const std::vector<std::uint8_t> output = {9, 9, 9, 100, 0, 0, 0, 250, 0, 0, 0, 144, 1, 0, 0};
  EXPECT_EQ(*view->profile_report(output, 1000), *app.profile_report(output, 1000));
  EXPECT_EQ(view->profile_report(std::span(output).first(14), 1000).error(),
            app.profile_report(std::span(output).first(14), 1000).error());
}

// Unaligned input is copied into one buffer of the view's own. Aligned input is used where it
// lies.
TEST(PackageView, UnalignedInputIsCopiedOnceAndMovesKeepReadersValid) {
  const std::vector<std::uint8_t> bytes = written(multi_segment());
  const std::vector<std::uint8_t> shifted = after_one_byte(bytes);
  std::span<const std::uint8_t> input = std::span<const std::uint8_t>(shifted).subspan(1);
  // Opened on the bytes one position into shifted, so the start is not aligned to 8.
  auto opened = PackageView::open(input);
  ASSERT_TRUE(opened.has_value());
  // The copy differs in address from the input but matches the written bytes in size and content.
  std::span<const std::uint8_t> copy = opened->message_bytes();
  EXPECT_NE(copy.data(), input.data());
  EXPECT_EQ(copy.size(), bytes.size());
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), bytes.begin()));
  // Every span points into that one copy.
  TileViews tiles = opened->tiles();
  for (TileView tile : tiles) {
    for (SegmentView segment : tile.segments()) EXPECT_TRUE(inside(segment.data(), copy));
  }
  // Moving the view keeps what was obtained from it valid (checked under ASan).
  PackageView moved = std::move(*opened);
  EXPECT_EQ(tiles[39].segments()[0].data().size(), 0x1800u + 39);
  EXPECT_EQ(moved.tiles()[39].physical_tile(), 39u);
  // Aligned input: no copy at all.
  auto aligned = PackageView::open(bytes);
  EXPECT_EQ(aligned->message_bytes().data(), bytes.data());
}

// Three tiles of five samples each. Start cycles run from 0xFFFFFFF0, so tile 2's sample 4 starts
// at 0xFFFFFFF4, near the top of 32 bits. The kernel name is non-ASCII UTF-8.
TEST(ProfileReportView, AgreesWithTheOwnedReader) {
  ProfileReport report{1500000000, {}};
  for (std::uint32_t t = 0; t < 3; ++t) {
    TileProfile tile{t, {}};
    for (std::uint32_t i = 0; i < 5; ++i) {
      tile.samples.push_back(CycleSample{ProfileStep{.local_index = i,
                                                     .operation = "op",
                                                     .kind = ProfileStepKind::Exchange,
                                                     .kernel = "k\xc3\xa9",
                                                     .metadata = {{"n", "v"}},
                                                     .exchange_activities = {{ProfileExchangeActivityKind::Receive, 1, 2}}},
                                         0xFFFFFFF0u + i, i});
    }
    report.tiles.push_back(tile);
  }
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(report.write(bytes).has_value());
  EXPECT_TRUE(fixtures::report_view_agrees(bytes));
  auto view = ProfileReportView::open(bytes);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->clock_hz(), 1500000000u);
  // The view reports schema version 5 for a report just written by ProfileReport::write.
  EXPECT_EQ(view->schema_version(), 5u);
  EXPECT_EQ(*view->to_report(), report);
  CycleSampleView sample = view->tiles()[2].samples()[4];
  EXPECT_EQ(sample.start_cycle(), 0xFFFFFFF4u);
  EXPECT_EQ(sample.step().kernel(), "k\xc3\xa9");
  EXPECT_EQ(sample.step().exchange_activities()[0].kind(), ProfileExchangeActivityKind::Receive);
  EXPECT_EQ(view->tiles()[1].to_record(), report.tiles[1]);
}

// The temporary ofstream in write closes, and so flushes, at the end of the full expression,
// before the file is opened.
TEST(MappedFile, MapsFilesAndFailsCleanly) {
  const std::filesystem::path dir = testing::TempDir();
  const std::vector<std::uint8_t> bytes = written(fixtures::rich());
  auto write = [&](const char* name, std::span<const std::uint8_t> content) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
    return dir / name;
  };
  auto file = MappedFile::open(write("views_rich.vpkg", bytes));
  ASSERT_TRUE(file.has_value()) << file.error();
  // A mapping starts on a page boundary, which also meets the view's 8-byte alignment, so the view
  // need not copy.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(file->bytes().data()) % 4096, 0u);  // page-aligned
  auto view = PackageView::open(file->bytes());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->message_bytes().data(), file->bytes().data());  // read in place
  // The view made before this move must still read: moving a MappedFile keeps the mapping at its
  // address.
  MappedFile moved = std::move(*file);
  EXPECT_EQ(*view->to_application(), fixtures::rich());

  // Missing, a directory: Io errors.
  auto missing = MappedFile::open(dir / "views_missing.vpkg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), PackageError::Kind::Io);
  EXPECT_TRUE(*missing.error().io_error() == std::errc::no_such_file_or_directory) << missing.error();
  auto directory = MappedFile::open(dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_TRUE(*directory.error().io_error() == std::errc::is_a_directory) << directory.error();
  // Empty, and shorter than its segment table: mapped, then refused by the view.
  for (std::size_t size : {std::size_t{0}, std::size_t{6}}) {
    auto shorter = MappedFile::open(write("views_short.vpkg", std::span(bytes).first(size)));
    ASSERT_TRUE(shorter.has_value());
    EXPECT_EQ(shorter->bytes().size(), size);
    auto refused = PackageView::open(shorter->bytes());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), PackageError::Kind::Capnp);
    EXPECT_TRUE(fixtures::view_agrees(shorter->bytes()));
  }
  // A pipe is read, not mapped.
  std::FILE* pipe = popen(fmt::format("cat '{}'", (dir / "views_rich.vpkg").string()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // The pipe is opened through its /dev/fd path, and its bytes must equal the file's even though
  // it cannot be mapped.
  auto piped = MappedFile::open(fmt::format("/dev/fd/{}", fileno(pipe)));
  ASSERT_TRUE(piped.has_value()) << piped.error();
  EXPECT_TRUE(std::equal(piped->bytes().begin(), piped->bytes().end(), bytes.begin(), bytes.end()));
  pclose(pipe);
}

// A file shortened while it is open: a mapping faults on the bytes that are
// gone, a file read into memory keeps them.
TEST(MappedFile, ReadKeepsWhatAMappingLosesWhenTheFileShrinks) {
  // Shared by both children: each writes the file afresh before opening it, so the second run does
  // not see the first's truncation.
  const std::filesystem::path path = std::filesystem::path(testing::TempDir()) / "views_shrinking.vpkg";
  const std::vector<std::uint8_t> bytes = written(multi_segment());
  // Takes an opener and returns the body one child runs: write, open, view, truncate to zero, then
  // sum tile 39's segment bytes, (0x1800 + 39) * 39 = 241137 when they survive.
  auto touch_after_truncation = [&](auto open) {
    return [&, open] {
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      auto file = open(path);
      if (!file) return std::string("open failed");
      auto view = PackageView::open(file->bytes());
      if (!view) return std::string("view failed");
      std::filesystem::resize_file(path, 0);
      auto data = view->tiles()[39].segments()[0].data();
      return std::string(std::to_string(std::accumulate(data.begin(), data.end(), 0u)));
    };
  };
  // Mapped: touching the truncated pages kills the child, so it must not exit.
  child_process::Outcome mapped =
      child_process::run(touch_after_truncation([](const auto& p) { return MappedFile::open(p); }), 64u << 20);
  EXPECT_FALSE(mapped.exited);
  if (!child_process::kSanitized) {
    EXPECT_EQ(mapped.signal, SIGBUS);  // ASan reports it and aborts instead
  }
  // Read into memory: the bytes outlive the truncation, so the child exits and returns the sum as
  // its text.
  child_process::Outcome read =
      child_process::run(touch_after_truncation([](const auto& p) { return MappedFile::read(p); }), 64u << 20);
  ASSERT_TRUE(read.exited);
  EXPECT_EQ(read.text, std::to_string((0x1800 + 39) * 39));
  std::filesystem::remove(path);
}

// Views come only from open(): no view or list is made from a raw reader.
static_assert(!std::is_constructible_v<TileView, capnp::AnyStruct::Reader>);
static_assert(!std::is_constructible_v<TileViews, capnp::AnyList::Reader>);
static_assert(!std::is_constructible_v<U32Views, capnp::AnyList::Reader>);
// ViewKey cannot be made with no arguments.
static_assert(!std::is_constructible_v<ViewKey>);
// A TileView can still be declared empty and assigned later. Only construction from raw readers is
// closed off.
static_assert(std::is_default_constructible_v<TileView>);

}  // namespace
