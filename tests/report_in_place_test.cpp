// The report built in place against profile_report(): the same records, the
// same refusals, and a message that fits the size counted for it.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include <vorn_package/jobs.hpp>
#include <vorn_package/report_in_place.hpp>

#include "codec/placement.hpp"
#include "operations/report_in_place.hpp"

using namespace vorn_package;
using namespace fixtures;

namespace {

void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

RegionSlice slice(std::uint32_t tile, std::uint64_t file_offset, std::uint64_t size) {
  return RegionSlice{.tile = tile, .tile_address = 0x4c100, .file_offset = file_offset, .size = size};
}

// Steps of every kind, with texts, metadata and exchange activities.
ProfileStep step(std::uint32_t i) {
  const ProfileStepKind kinds[] = {ProfileStepKind::Exchange, ProfileStepKind::Compute,
                                   ProfileStepKind::Synchronization, ProfileStepKind::Idle};
  ProfileStep s{.local_index = i, .phase = i * 3, .epoch = 0xFFFFFFFF, .operation = "op \xc3\xa9" + std::to_string(i),
                .kind = kinds[i % 4], .kernel = i % 3 ? "kernel" : "", .metadata = {}, .exchange_activities = {},
                .exchange_event_cycles = i};
  if (i % 2) s.metadata = {{"reason", "Barrier"}, {"", "\xe2\x82\xac"}};
  if (i % 4 == 0) {
    s.exchange_activities = {{ProfileExchangeActivityKind::Send, 9, 2},
                             {ProfileExchangeActivityKind::PartnerBusy, 1, 0xFFFFFFFF}};
  }
  return s;
}

// A run: a prefix output, then the counters of tiles 4 (five steps), 2 (no
// steps) and 7 (two steps, a wrapped counter).
struct ARun {
  Application app;
  std::vector<std::uint8_t> output;
};

ARun run() {
  ARun r;
  r.app = sample();
  r.app.outputs = {Binding{.name = "prefix", .dtype = "u8", .shape = {3}, .slices = {slice(0, 0, 3)}},
                   Binding{.name = "profile.cycles", .dtype = "u32", .shape = {11},
                           .slices = {slice(4, 0, 24), slice(2, 24, 4), slice(7, 28, 12)}}};
  r.app.profile_tiles = {TileProfilePlan{4, {step(0), step(1), step(2), step(3), step(4)}}, TileProfilePlan{2, {}},
                         TileProfilePlan{7, {step(5), step(6)}}};
  r.output = {0xa5, 0xa5, 0xa5};
  for (std::uint32_t c : {100u, 250u, 400u, 401u, 900u, 1000u, 5u, 0xfffffff0u, 3u, 70u}) append_le32(r.output, c);
  append_le32(r.output, 80);
  r.output.resize(3 + 40);  // the counters end the runtime output
  return r;
}

// The report file built in place from the package's bytes.
std::expected<std::vector<std::uint8_t>, PackageError> in_place_bytes(
    std::span<const std::uint8_t> package, std::span<const std::uint8_t> output, std::uint64_t clock_hz,
    std::size_t max_segment_words = detail::kMaxSegmentWords) {
  auto view = PackageView::open(package);
  if (!view) return std::unexpected(view.error());
  auto size = detail::profile_report_size(*view, output, max_segment_words);
  if (!size) return std::unexpected(size.error());
  std::vector<std::uint64_t> words(*size / 8 + 1, 0);
  const std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(words.data()), *size);
  std::uint64_t asked = 0;
  auto place = [&](std::uint64_t n) {
    asked = n;
    return out;
  };
  auto written = detail::write_profile_report(*view, output, clock_hz, place, max_segment_words);
  if (!written) return std::unexpected(written.error());
  EXPECT_EQ(*written, *size) << "the size counted is the size written";
  EXPECT_EQ(asked, *size) << "the size asked for is the size counted";
  return std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*written));
}

// The report file streamed: what `emit` is given, in order.
std::expected<std::vector<std::uint8_t>, PackageError> streamed_bytes(
    std::span<const std::uint8_t> package, std::span<const std::uint8_t> output, std::uint64_t clock_hz,
    std::size_t max_segment_words = detail::kMaxSegmentWords) {
  auto view = PackageView::open(package);
  if (!view) return std::unexpected(view.error());
  std::vector<std::uint8_t> bytes;
  auto written = detail::stream_profile_report(
      *view, output, clock_hz,
      [&](std::span<const std::uint8_t> piece) {
        EXPECT_FALSE(piece.empty()) << "no empty writes";
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return true;
      },
      max_segment_words);
  if (!written) return std::unexpected(written.error());
  EXPECT_EQ(*written, bytes.size()) << "the size returned is the bytes given";
  return bytes;
}

// The same, read back.
std::expected<ProfileReport, PackageError> in_place(std::span<const std::uint8_t> package,
                                                    std::span<const std::uint8_t> output, std::uint64_t clock_hz,
                                                    std::size_t max_segment_words = detail::kMaxSegmentWords) {
  auto bytes = in_place_bytes(package, output, clock_hz, max_segment_words);
  if (!bytes) return std::unexpected(bytes.error());
  return ProfileReport::read(*bytes);
}

}  // namespace

TEST(ReportInPlace, TheRecordsOfProfileReport) {
  ARun r = run();
  const auto package = unvalidated(r.app);
  auto expected = r.app.profile_report(r.output, 1500000000);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  auto built = in_place(package, r.output, 1500000000);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(*built, *expected);

  // Any alignment of the runtime output.
  std::vector<std::uint8_t> shifted(r.output.size() + 1);
  std::memcpy(shifted.data() + 1, r.output.data(), r.output.size());
  EXPECT_EQ(in_place(package, std::span(shifted).subspan(1), 1500000000), expected);

  // The package's richest records, and a package without plans.
  Application rich_app = rich();
  std::vector<std::uint8_t> counters;
  for (const TileProfilePlan& plan : rich_app.profile_tiles) {
    for (std::size_t i = 0; i <= plan.steps.size(); ++i) append_le32(counters, static_cast<std::uint32_t>(i * 7));
  }
  EXPECT_EQ(in_place(unvalidated(rich_app), counters, 1), rich_app.profile_report(counters, 1));
  Application no_plans = sample();
  no_plans.outputs = {Binding{.name = "profile.cycles", .dtype = "u32", .shape = {}, .slices = {}}};
  EXPECT_EQ(in_place(unvalidated(no_plans), {}, 77), (ProfileReport{77, {}}));

  // Streamed, the same bytes: also where tiles without samples, or no
  // tiles at all, leave only the layout's words after the last tile.
  r.app.profile_tiles.push_back(TileProfilePlan{9, {}});
  r.app.outputs[1].slices.push_back(slice(9, 40, 4));
  r.app.outputs[1].shape = {12};
  r.output.resize(3 + 44);
  const auto ended_by_an_empty_tile = unvalidated(r.app);
  for (const auto& [package, output] :
       {std::pair{ended_by_an_empty_tile, r.output}, std::pair{unvalidated(no_plans), std::vector<std::uint8_t>{}}}) {
    auto streamed = streamed_bytes(package, output, 5);
    ASSERT_TRUE(streamed.has_value()) << streamed.error();
    EXPECT_EQ(streamed, in_place_bytes(package, output, 5));
  }
}

// A report longer than a segment holds continues in further segments of
// whole tiles; with small segments, tiles end up in segments of their own or
// share one, each behind the landing pad of its far pointer.
TEST(ReportInPlace, ManySegments) {
  ARun r = run();
  const auto package = unvalidated(r.app);
  auto expected = r.app.profile_report(r.output, 9);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  for (std::size_t max_words : {92u, 120u, 200u, 400u}) {
    SCOPED_TRACE(max_words);
    auto built = in_place(package, r.output, 9, max_words);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(*built, *expected);
    // On several threads each tile is built apart and copied behind its
    // list's pointer (or its far pointer's landing pad): the same bytes as
    // one thread's builder places.
    // Streamed, the layout's words and the tiles' go out in order: the
    // same bytes again.
    set_jobs(1);
    auto one = in_place_bytes(package, r.output, 9, max_words);
    ASSERT_TRUE(one.has_value()) << one.error();
    for (unsigned jobs : {1u, 2u, 3u}) {
      set_jobs(jobs);
      if (jobs > 1) {
        EXPECT_EQ(in_place_bytes(package, r.output, 9, max_words), one) << jobs << " threads";
      }
      EXPECT_EQ(streamed_bytes(package, r.output, 9, max_words), one) << jobs << " threads, streamed";
    }
    set_jobs(0);
  }
  // A tile that no segment holds is refused, not built past the segment.
  auto too_small = in_place(package, r.output, 9, 30);
  ASSERT_FALSE(too_small.has_value());
  EXPECT_TRUE(too_small.error().message().starts_with("cannot encode the samples of tile")) << too_small.error();
  auto too_small_streamed = streamed_bytes(package, r.output, 9, 30);
  ASSERT_FALSE(too_small_streamed.has_value());
  EXPECT_EQ(too_small_streamed.error(), too_small.error());
}

// A writer that refuses stops the stream at once, on one thread or several:
// no bytes are asked of it afterwards, and the report fails.
TEST(ReportInPlace, StreamStopsWhereItsWriterRefuses) {
  ARun r = run();
  const auto package = unvalidated(r.app);
  auto view = PackageView::open(package);
  ASSERT_TRUE(view.has_value());
  for (unsigned jobs : {1u, 3u}) {
    set_jobs(jobs);
    for (int refuse_at : {0, 1, 2}) {
      int calls = 0;
      auto written = stream_profile_report(*view, r.output, 9, [&](std::span<const std::uint8_t>) {
        return calls++ != refuse_at;
      });
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().message(), "the report's writer stopped");
      EXPECT_EQ(calls, refuse_at + 1) << jobs << " threads";
    }
  }
  set_jobs(0);
  // Refusals of the report itself come before any byte is written.
  r.output.pop_back();
  int calls = 0;
  auto refused = stream_profile_report(*view, r.output, 9, [&](std::span<const std::uint8_t>) { return ++calls, true; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), r.app.profile_report(r.output, 9).error());
  EXPECT_EQ(calls, 0);
}

TEST(ReportInPlace, RefusesWhatProfileReportRefuses) {
  struct Case {
    const char* what;
    std::function<void(ARun&)> edit;
  };
  const Case cases[] = {
      {"no counter binding", [](ARun& r) { r.app.outputs.pop_back(); }},
      {"plan without slice", [](ARun& r) { r.app.profile_tiles[1].physical_tile = 5; }},
      {"slice of another size", [](ARun& r) { r.app.outputs[1].slices[0].size = 8; }},
      {"one byte short", [](ARun& r) { r.output.resize(3 + 40 - 1); }},
      {"offset past 64 bits", [](ARun& r) { r.app.outputs[1].slices[0].file_offset = UINT64_MAX - 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ARun r = run();
    c.edit(r);
    auto expected = r.app.profile_report(r.output, 1);
    ASSERT_FALSE(expected.has_value());
    auto built = in_place(unvalidated(r.app), r.output, 1);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), expected.error());
  }
}

TEST(ReportInPlace, RefusesTooLittleRoom) {
  ARun r = run();
  const auto package = unvalidated(r.app);
  auto view = PackageView::open(package);
  ASSERT_TRUE(view.has_value());
  auto size = profile_report_size(*view, r.output);
  ASSERT_TRUE(size.has_value());
  std::vector<std::uint64_t> words(*size / 8, 0);
  auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
  auto short_by_one = write_profile_report(*view, r.output, 1, {bytes, static_cast<std::size_t>(*size - 8)});
  ASSERT_FALSE(short_by_one.has_value());
  EXPECT_TRUE(short_by_one.error().message().starts_with("the report takes")) << short_by_one.error();
  auto unaligned = write_profile_report(*view, r.output, 1, {bytes + 1, static_cast<std::size_t>(*size - 8)});
  ASSERT_FALSE(unaligned.has_value());
}
