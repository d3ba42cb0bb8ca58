// Where each tile's memory goes, against maps worked out by hand.
#include <numeric>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vorn_package/vorn_package.hpp>

using namespace vorn_package;

namespace {

// One contiguous run of a tile's window with its label and kind; defaulted equality compares all
// four fields, so whole vectors of runs can be compared in one assertion.
struct Span {
  std::uint32_t start, end;
  std::string label;
  MemoryKind kind;
  friend bool operator==(const Span&, const Span&) = default;
};

// Flattens the runs of the tile at position `tile` in `map.tiles` (a position, not a physical tile
// number) into Spans, resolving each run's label index through `map.labels` so expectations can
// name labels as strings.
std::vector<Span> runs_of(const MemoryMap& map, std::size_t tile) {
  std::vector<Span> out;
  for (const MemoryRun& r : map.tiles[tile].runs) out.push_back({r.start, r.end, map.labels[r.label].name, map.labels[r.label].kind});
  return out;
}

// Every binding here is one u8 element of shape {1}; only its name and slices matter to the memory
// map.
Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{.name = std::move(name), .dtype = "u8", .shape = {1}, .slices = std::move(slices)};
}

// Tile 0: everything overlaps; tile 1: no segment, a region reaching out
// of the window at both ends' sides; tile 2: a segment alone in the middle.
Application overlapping() {
  Application app;
  // Tile 0 has a 0x1000-byte segment at the window's base, covering 0x4c000..0x4d000; tile 2 has a
  // 0x100-byte segment at 0x50000; tile 1 has none.
  app.tiles = {TileImage{.physical_tile = 0, .segments = {Segment{0x4c000, 0x1000, {}, 0}}},
               TileImage{.physical_tile = 1},
               TileImage{.physical_tile = 2, .segments = {Segment{0x50000, 0x100, {}, 0}}}};
  // Slices read {tile, tile_address, file_offset, size}: "in" covers 0x4c080..0x4c100 on tile 0.
  app.inputs = {binding("in", {{0, 0x4c080, 0, 0x80}})};
  // "out" covers 0x4c0c0..0x4c0d0, wholly inside "in", so the input's precedence hides it and it
  // never appears in a run.
  app.outputs = {binding("out", {{0, 0x4c0c0, 0, 0x10}})};
  // "w" covers 0x4c040..0x4c140 on tile 0 and 0x60000..0x60040 on tile 2.
  app.weights = {binding("w", {{0, 0x4c040, 0, 0x100}, {2, 0x60000, 0x100, 0x40}})};
  // Regions read {tile, address, size, name}: "big" 0x4c000..0x4c800 and "small" 0x4c100..0x4c200
  // on tile 0, "device" 0x4c000..0x4e000 on every tile, "edge" starting below the window at
  // 0x4b000, "tail" running past the window's end 0xe8000, and "outside" lying wholly below the
  // window, so it never shows in tile 2's runs.
  app.debug_regions = {{0, 0x4c000, 0x800, "big"},
                       {0, 0x4c100, 0x100, "small"},
                       {kWholeDeviceTile, 0x4c000, 0x2000, "device"},
                       {1, 0x4b000, 0x1100, "edge"},
                       {1, 0xe7f00, 0x1000, "tail"},
                       {2, 0x40000, 0x1000, "outside"}};
  return app;
}

}  // namespace

TEST(Memory, LabelsByPrecedence) {
  const Application app = overlapping();
  auto map = memory_map(app);
  // Tile 0 traced: "big" beats "device" and the segment below 0x4c040; "in" beats "w" on
  // 0x4c080..0x4c100; "w" beats "small" up to 0x4c140; "small" (0x100) beats "big" (0x800) up to
  // 0x4c200; "device" wins after 0x4c800. The segment never shows, because regions outrank
  // segments.
  ASSERT_TRUE(map.has_value()) << map.error();
  using K = MemoryKind;
  // Inputs before outputs before weights, then regions smallest first, the
  // device's too, then segments; out covered by in entirely.
  EXPECT_EQ(runs_of(*map, 0), (std::vector<Span>{{0x4c000, 0x4c040, "big", K::Region},
                                                {0x4c040, 0x4c080, "w", K::Weight},
                                                {0x4c080, 0x4c100, "in", K::Input},
                                                {0x4c100, 0x4c140, "w", K::Weight},
                                                {0x4c140, 0x4c200, "small", K::Region},
                                                {0x4c200, 0x4c800, "big", K::Region},
                                                {0x4c800, 0x4e000, "device", K::Region},
                                                {0x4e000, 0xe8000, "[free]", K::Free}}));
  // Parts outside the window are cut off; the smaller region wins.
  EXPECT_EQ(runs_of(*map, 1), (std::vector<Span>{{0x4c000, 0x4c100, "edge", K::Region},
                                                {0x4c100, 0x4e000, "device", K::Region},
                                                {0x4e000, 0xe7f00, "[free]", K::Free},
                                                {0xe7f00, 0xe8000, "tail", K::Region}}));
  // On tile 2 the segment has no binding over it and so is labelled "[unattributed]"; "outside"
  // leaves no trace.
  EXPECT_EQ(runs_of(*map, 2), (std::vector<Span>{{0x4c000, 0x4e000, "device", K::Region},
                                                {0x4e000, 0x50000, "[free]", K::Free},
                                                {0x50000, 0x50100, "[unattributed]", K::Segment},
                                                {0x50100, 0x60000, "[free]", K::Free},
                                                {0x60000, 0x60040, "w", K::Weight},
                                                {0x60040, 0xe8000, "[free]", K::Free}}));
  // Each tile's runs cover the window with no gap or overlap, so their lengths add up to the
  // window size, and so do used and free.
  for (const TileMemory& t : map->tiles) {
    std::uint64_t sum = 0;
    for (const MemoryRun& r : t.runs) sum += r.end - r.start;
    EXPECT_EQ(sum, kTileMemorySize);
    EXPECT_EQ(t.used + t.free, kTileMemorySize);
  }
  // On tile 0 the labelled runs cover exactly 0x4c000..0x4e000, so used is 0x2000.
  EXPECT_EQ(map->tiles[0].used, 0x2000u);
  EXPECT_EQ(map->tiles[0].largest_free, 0xe8000u - 0x4e000u);
  // Tile 2 has three free runs; the last one, 0x60040..0xe8000, is the largest.
  EXPECT_EQ(map->tiles[2].largest_free, 0xe8000u - 0x60040u);

  // The view of the written package says the same.
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(app.write(bytes));
  auto view = PackageView::open(bytes);
  ASSERT_TRUE(view.has_value());
  // The overload that reads from an opened PackageView must give the same runs as the one built
  // from the Application.
  auto from_view = memory_map(*view);
  ASSERT_TRUE(from_view.has_value());
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(runs_of(*from_view, t), runs_of(*map, t));

  // Rows: labels by bytes, then name; the lowest tile on ties.
  const auto labels = memory_by_label(*map);
  ASSERT_GE(labels.size(), 3u);
  EXPECT_EQ(labels[0].key, "device");
  // "device" could own 0x2000 bytes on each of three tiles, but on tile 0 "big", "w", "in" and
  // "small" take 0x800 of it, and on tile 1 "edge" takes 0x100.
  EXPECT_EQ(labels[0].bytes, 3u * 0x2000 - 0x800 - 0x100);  // tile 0 loses 0x800, tile 1 loses 0x100
  EXPECT_EQ(labels[0].tiles, 3u);
  // Only tile 2 keeps all 0x2000 bytes of "device", so that tile holds the per-tile maximum.
  EXPECT_EQ((std::pair{labels[0].max_tile_bytes, labels[0].max_tile}), (std::pair<std::uint64_t, std::uint32_t>{0x2000, 2}));
  const auto w = std::find_if(labels.begin(), labels.end(), [](const MemoryLabelRow& r) { return r.key == "w"; });
  ASSERT_NE(w, labels.end());
  // "w" keeps 0x40 + 0x40 = 0x80 bytes on tile 0 and 0x40 on tile 2: 0xc0 in all, on 2 tiles, with
  // the largest share on tile 0.
  EXPECT_EQ((std::tuple{w->bytes, w->tiles, w->max_tile_bytes, w->max_tile}),
            (std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t>{0x80 + 0x40, 2, 0x80, 0}));
  // Free space is never reported as a label row.
  EXPECT_TRUE(std::none_of(labels.begin(), labels.end(), [](const MemoryLabelRow& r) { return r.kind == MemoryKind::Free; }));
  const auto kinds = memory_by_kind(*map);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0].kind, MemoryKind::Region);
  EXPECT_EQ(kinds[0].tiles, 3u);
  const auto tiles = memory_by_tile(*map);
  // Tile 1 uses 0x100 + 0x1f00 + 0x100 = 0x2100 and tile 0 uses 0x2000, so tile 2, at 0x2140,
  // ranks first.
  EXPECT_EQ(tiles[0].tile, 2u);  // the fullest: 0x2000 + 0x100 + 0x40
  EXPECT_EQ(tiles[0].used, 0x2140u);
  EXPECT_EQ(tiles[0].top_label, std::optional<std::string>("device"));
}

// Random packages against a map worked out byte by byte: each byte of the
// first 8 KiB of each tile's window takes the label of the first claim that
// covers it, in precedence order; the rest of the window stays free (no
// claim reaches it).
TEST(Memory, RandomPackagesAgreeWithAByteByByteMap) {
  // All claims are kept inside the first 0x2000 bytes of the window, so the byte-by-byte reference
  // walks only 8192 bytes per tile and everything after them is known to be free.
  constexpr std::uint32_t kSpan = 0x2000;
  // The fixed seed makes every round reproducible, and SCOPED_TRACE names the round that fails.
  std::mt19937 random(2026);
  auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Application app;
    const std::uint32_t tiles = pick(1, 3);
    for (std::uint32_t t = 0; t < tiles; ++t) {
      // Physical numbers 1, 11 and 21 differ from the map positions 0, 1 and 2, so a mix-up
      // between the two would show.
      TileImage tile{.physical_tile = 10 * t + 1};  // sparse numbers
      // Segments side by side, never overlapping.
      for (std::uint32_t at = kTileMemoryBase + pick(0, 0x400); at + 0x200 < kTileMemoryBase + kSpan;
           at += pick(0x200, 0xC00)) {
        // Each step advances at least 0x200 and a segment is at most 0x200 bytes long, so segments
        // never overlap; the loop condition keeps every segment inside the span. Each place is
        // filled with a chance of one half.
        if (pick(0, 1)) tile.segments.push_back(Segment{at, pick(1, 0x200), {}, 0});
      }
      app.tiles.push_back(std::move(tile));
    }
    // The start lies anywhere in the span and the size reaches at most to the span's end, so no
    // slice passes base + kSpan. The tile is drawn from the physical numbers in use.
    auto slice = [&] {
      const std::uint32_t start = kTileMemoryBase + pick(0, kSpan - 1);
      return RegionSlice{.tile = 10 * pick(0, tiles - 1) + 1, .tile_address = start, .file_offset = 0,
                         .size = pick(1, kTileMemoryBase + kSpan - start)};
    };
    // The counter gives every binding a unique name, b0, b1 and so on, across all three lists.
    int names = 0;
    for (auto* list : {&app.inputs, &app.outputs, &app.weights}) {
      for (std::uint32_t b = pick(0, 4); b > 0; --b) {
        std::vector<RegionSlice> slices;
        for (std::uint32_t n = pick(0, 4); n > 0; --n) slices.push_back(slice());
        list->push_back(binding(fmt::format("b{}", names++), std::move(slices)));
      }
    }
    for (std::uint32_t r = pick(0, 6); r > 0; --r) {
      // Some start before the window; some belong to the whole device.
      const std::uint32_t start = kTileMemoryBase - 0x100 + pick(0, kSpan - 0x100);
      app.debug_regions.push_back(DebugRegion{pick(0, 3) == 0 ? kWholeDeviceTile : 10 * pick(0, tiles - 1) + 1, start,
                                              pick(1, kTileMemoryBase + kSpan - start),
                                              fmt::format("r{}", pick(0, 3))});
    }
    // Every random shape must pass validation; otherwise memory_map would refuse it instead of
    // mapping it.
    ASSERT_TRUE(app.validate().has_value());

    // Claims in precedence order: (tile or all, start, end, label, kind).
    struct Claim {
      std::uint32_t tile, start, end;
      std::string label;
      MemoryKind kind;
    };
    // Claims are listed from highest precedence to lowest, so the first one that covers a byte
    // decides its label.
    std::vector<Claim> claims;
    // Indexed by list_index, matching the order inputs, outputs, weights of the loop below.
    const MemoryKind kinds[] = {MemoryKind::Input, MemoryKind::Output, MemoryKind::Weight};
    int list_index = 0;
    for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
      for (const Binding& b : *list) {
        for (const RegionSlice& sl : b.slices) {
          claims.push_back({sl.tile, sl.tile_address, sl.tile_address + static_cast<std::uint32_t>(sl.size), b.name,
                            kinds[list_index]});
        }
      }
      ++list_index;
    }
    // Regions go from smallest to largest; stable_sort keeps the package order among regions of
    // equal size.
    std::vector<std::size_t> order(app.debug_regions.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return app.debug_regions[a].size < app.debug_regions[b].size;
    });
    for (std::size_t i : order) {
      const DebugRegion& r = app.debug_regions[i];
      claims.push_back({r.physical_tile, r.address, r.address + r.size, r.name, MemoryKind::Region});
    }
    // Segments come last, so they label only bytes that no binding or region claims.
    for (const TileImage& t : app.tiles) {
      for (const Segment& sg : t.segments) {
        claims.push_back({t.physical_tile, sg.address, sg.address + sg.memory_size, "[unattributed]",
                          MemoryKind::Segment});
      }
    }

    auto map = memory_map(app);
    ASSERT_TRUE(map.has_value()) << map.error();
    for (std::size_t t = 0; t < app.tiles.size(); ++t) {
      const std::uint32_t physical = app.tiles[t].physical_tile;
      std::vector<Span> expected;
      for (std::uint32_t at = kTileMemoryBase; at < kTileMemoryBase + kSpan; ++at) {
        Span byte{at, at + 1, "[free]", MemoryKind::Free};
        for (const Claim& c : claims) {
          // A whole-device region counts for every tile.
          if ((c.tile == physical || c.tile == kWholeDeviceTile) && c.start <= at && at < c.end) {
            byte.label = c.label;
            byte.kind = c.kind;
            break;
          }
        }
        // Adjacent bytes with the same label and kind join into one run, so the map must merge
        // such runs too.
        if (!expected.empty() && expected.back().label == byte.label && expected.back().kind == byte.kind) {
          expected.back().end = at + 1;
        } else {
          expected.push_back(byte);
        }
      }
      // Nothing is claimed past base + kSpan, so the rest of the window is one free run: it
      // extends the last run when that run is already free, and is appended otherwise.
      if (expected.back().kind == MemoryKind::Free) {
        expected.back().end = kTileMemoryEnd;
      } else {
        expected.push_back({kTileMemoryBase + kSpan, kTileMemoryEnd, "[free]", MemoryKind::Free});
      }
      EXPECT_EQ(runs_of(*map, t), expected) << "tile " << physical;
      // Free, largest free and used are derived from the reference runs, with used as the window
      // size minus free.
      std::uint64_t free = 0, largest = 0;
      for (const Span& sp : expected) {
        if (sp.kind != MemoryKind::Free) continue;
        free += sp.end - sp.start;
        largest = std::max<std::uint64_t>(largest, sp.end - sp.start);
      }
      EXPECT_EQ((std::tuple{map->tiles[t].free, map->tiles[t].largest_free, map->tiles[t].used}),
                (std::tuple{free, largest, kTileMemorySize - free}));
    }
  }
}

TEST(Memory, SummaryOnSmallCounts) {
  // used values per tile -> (median, p99) tiles: sorted by used then tile,
  // median the lower middle, p99 at ceil(0.99 n) - 1.
  struct Case {
    std::vector<std::uint64_t> used;
    std::uint32_t median_tile, p99_tile, max_tile;
  };
  std::vector<std::uint64_t> hundred(100), hundred_one(101);
  for (std::size_t i = 0; i < 100; ++i) hundred[i] = 1000 + i;
  for (std::size_t i = 0; i < 101; ++i) hundred_one[i] = 1000 + i;
  // Traced: with {7, 5}, the order is tile 1 (5), then tile 0 (7); the median index (2 - 1) / 2 =
  // 0 gives tile 1, and the p99 index ceil(1.98) - 1 = 1 gives tile 0. With {9, 9, 1}, the order
  // is tiles 2, 0, 1, so the median is tile 0 and p99 and max are both tile 1.
  const Case cases[] = {{{5}, 0, 0, 0},
                        {{7, 5}, 1, 0, 0},
                        {{9, 9, 1}, 0, 1, 1},  // ties by tile
                        {hundred, 49, 98, 99},
                        {hundred_one, 50, 99, 100}};
  for (const Case& c : cases) {
    // Only physical_tile and used are set on these hand-built tiles.
    MemoryMap map;
    for (std::size_t t = 0; t < c.used.size(); ++t) {
      map.tiles.push_back(TileMemory{.physical_tile = static_cast<std::uint32_t>(t), .used = c.used[t]});
    }
    const MemorySummary s = summarize(map);
    EXPECT_EQ((std::tuple{s.median_tile, s.p99_tile, s.max_tile}), (std::tuple{c.median_tile, c.p99_tile, c.max_tile}))
        << c.used.size() << " tiles";
    EXPECT_EQ(s.tiles, c.used.size());
  }
  // Tile 0 sits at the integer 90 % mark and tile 1 one byte above it; only tile 1 is counted.
  MemoryMap full;
  full.tiles = {TileMemory{.physical_tile = 0, .used = kTileMemorySize * 9 / 10},
                TileMemory{.physical_tile = 1, .used = kTileMemorySize * 9 / 10 + 1}};
  EXPECT_EQ(summarize(full).tiles_over_90_percent, 1u);  // more than 90 %, not equal
}

TEST(Memory, DiffAndRefusal) {
  const Application old_app = overlapping();
  Application new_app = old_app;
  // Tile 2's slice of "w" grows from 0x40 to 0x1040 bytes over space that was free, so "w" goes
  // from 0xc0 to 0x10c0 bytes.
  new_app.weights[0].slices[1].size = 0x1040;  // w grows by 0x1000 on tile 2
  // This drops "outside", which never appeared in any run, so it changes no row.
  new_app.debug_regions.pop_back();
  auto old_map = memory_map(old_app), new_map = memory_map(new_app);
  ASSERT_TRUE(old_map && new_map);
  const auto rows = memory_diff(*old_map, *new_map, MemoryKey::Label);
  ASSERT_FALSE(rows.empty());
  // The largest change comes first: "w" with +0x1000.
  EXPECT_EQ((std::tuple{rows[0].key, rows[0].old_bytes, rows[0].new_bytes, rows[0].delta_bytes}),
            (std::tuple<std::string, std::uint64_t, std::uint64_t, std::int64_t>{"w", 0xc0, 0x10c0, 0x1000}));
  // 100 * 0x1000 / 0xc0 comes to about 2133.3 %.
  EXPECT_NEAR(*rows[0].delta_percent, 100.0 * 0x1000 / 0xc0, 1e-9);
  const auto by_tile = memory_diff(*old_map, *new_map, MemoryKey::Tile);
  EXPECT_EQ(by_tile[0].tile, std::optional<std::uint32_t>(2));
  EXPECT_EQ(by_tile[0].delta_bytes, 0x1000);
  // After the changed tile, the unchanged tiles follow in tile order with a delta of 0.
  EXPECT_EQ(by_tile[1].delta_bytes, 0);  // unchanged tiles in tile order
  EXPECT_EQ(by_tile[1].tile, std::optional<std::uint32_t>(0));

  // An invalid package is refused with validation's error.
  Application bad = old_app;
  // With its 0x80 bytes, the slice now runs from 0xe7ff0 past the window's end 0xe8000; memory_map
  // refuses with exactly the error that validate gives.
  bad.inputs[0].slices[0].tile_address = 0xe7ff0;
  auto refused = memory_map(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), bad.validate().error());
  EXPECT_EQ(refused.error().message(), "binding in references invalid tile memory");
}
