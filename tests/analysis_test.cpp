// The analyses of runs on reports whose answers are known, through a view,
// the records and a frame's columns alike.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorn_package/vorn_package.hpp>

using namespace vorn_package;

namespace {

constexpr auto C = ProfileStepKind::Compute;
constexpr auto E = ProfileStepKind::Exchange;
constexpr auto S = ProfileStepKind::Synchronization;
constexpr auto I = ProfileStepKind::Idle;

struct Step {
  ProfileStepKind kind;
  std::string kernel;
  std::uint32_t phase;
  std::uint32_t cycles;
  std::uint32_t start = 1000;  // the counter at the step's start
};

// A report of tiles, each a list of steps one after the other.
ProfileReport report_of(const std::vector<std::pair<std::uint32_t, std::vector<Step>>>& tiles) {
  ProfileReport r{.clock_hz = 1000};
  for (const auto& [tile, steps] : tiles) {
    TileProfile t{.physical_tile = tile};
    std::uint32_t local = 0;
    for (const Step& s : steps) {
      t.samples.push_back(CycleSample{
          .step = {.local_index = local++, .phase = s.phase, .epoch = s.phase / 2, .operation = "op." + s.kernel,
                   .kind = s.kind, .kernel = s.kernel},
          .start_cycle = s.start,
          .end_cycle = s.start + s.cycles});  // wraps modulo 2^32 where the start is near the top
    }
    r.tiles.push_back(std::move(t));
  }
  return r;
}

// The report's samples as the columns of its frame.
struct Columns {
  std::vector<std::uint32_t> tile, phase, epoch, cycles;
  std::vector<std::int32_t> kind, operation, kernel;
  std::vector<std::string> operation_names, kernel_names;
  std::vector<std::string_view> operations, kernels;

  explicit Columns(const ProfileReport& r) {
    auto code = [](std::vector<std::string>& names, const std::string& s) {
      auto it = std::find(names.begin(), names.end(), s);
      if (it == names.end()) it = names.insert(names.end(), s);
      return static_cast<std::int32_t>(it - names.begin());
    };
    for (const TileProfile& t : r.tiles) {
      for (const CycleSample& s : t.samples) {
        tile.push_back(t.physical_tile);
        phase.push_back(s.step.phase);
        epoch.push_back(s.step.epoch);
        cycles.push_back(s.end_cycle - s.start_cycle);
        kind.push_back(static_cast<std::int32_t>(s.step.kind));
        operation.push_back(code(operation_names, s.step.operation));
        kernel.push_back(code(kernel_names, s.step.kernel));
      }
    }
    operations.assign(operation_names.begin(), operation_names.end());
    kernels.assign(kernel_names.begin(), kernel_names.end());
  }
  SampleColumns samples() const { return {tile, phase, epoch, cycles, kind, operation, kernel, operations, kernels}; }
};

// The library's threads for a test, back to the default at its end.
struct Threads {
  explicit Threads(unsigned n) { set_jobs(n); }
  ~Threads() { set_jobs(0); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
};

std::vector<std::uint8_t> bytes_of(const ProfileReport& r) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(r.write(bytes).has_value());
  return bytes;
}

// An analysis of the report from all three inputs (view, records, frame
// columns), which must agree.
template <class Analysis>
auto agreed(const ProfileReport& r, Analysis analysis) {
  const auto bytes = bytes_of(r);
  auto view = ProfileReportView::open(bytes);
  EXPECT_TRUE(view.has_value());
  auto viewed = analysis(*view);
  auto owned = analysis(r);
  const Columns columns(r);
  auto framed = analysis(columns.samples());
  EXPECT_TRUE(viewed && owned && framed);
  EXPECT_EQ(*viewed, *owned);
  EXPECT_EQ(*viewed, *framed);
  return *viewed;
}

std::vector<ImbalanceRow> imbalance_of(const ProfileReport& r, AnalysisKey by) {
  return agreed(r, [by](const auto& source) { return imbalance(source, by); });
}

CycleTotals totals_of(const ProfileReport& r, AnalysisKey by) {
  return agreed(r, [by](const auto& source) { return cycle_totals(source, by); });
}

TEST(Imbalance, KnownAnswers) {
  struct Case {
    const char* what;
    ProfileReport report;
    AnalysisKey by;
    std::vector<ImbalanceRow> rows;
  };
  const std::vector<Case> cases = {
      {"a planted straggler: tile 2 computes longest; the others wait for it in synchronization",
       report_of({{0, {{C, "k", 0, 100}, {S, "b", 0, 200}}},
                  {1, {{C, "k", 0, 120}, {S, "b", 0, 180}}},
                  {2, {{C, "k", 0, 300}, {S, "b", 0, 0}}},
                  {3, {{C, "k", 0, 110}, {S, "b", 0, 190}}}}),
       AnalysisKey::Phase,
       // Busy sorted: 100 110 120 300; the lower middle of four is 110.
       {{std::uint64_t{0}, 4, 100, 110, 300, 2, 200 + 180 + 0 + 190, 570}}},
      {"exchange counts as busy, idle as neither; groups by imbalance, then by key",
       report_of({{0, {{C, "k", 0, 50}, {E, "x", 0, 50}, {C, "k", 1, 10}, {I, "i", 2, 999}}},
                  {1, {{C, "k", 0, 10}, {I, "i", 0, 500}, {C, "k", 1, 20}, {C, "k", 2, 7}}}}),
       AnalysisKey::Phase,
       {{std::uint64_t{0}, 2, 10, 10, 100, 0, 90, 0},
        {std::uint64_t{1}, 2, 10, 10, 20, 1, 10, 0},
        {std::uint64_t{2}, 2, 0, 0, 7, 1, 7, 0}}},
      {"ties: the straggler is the lowest tile of the largest, the median of three the middle",
       report_of({{3, {{C, "k", 0, 200}}}, {1, {{C, "k", 0, 200}}}, {2, {{C, "k", 0, 50}}}}),
       AnalysisKey::Phase,
       {{std::uint64_t{0}, 3, 50, 200, 200, 1, 150, 0}}},
      {"a tile without samples in a group is not in it",
       report_of({{0, {{C, "k", 0, 10}, {C, "k", 1, 40}}}, {1, {{C, "k", 0, 30}}}, {2, {}}}),
       AnalysisKey::Phase,
       {{std::uint64_t{0}, 2, 10, 10, 30, 1, 20, 0}, {std::uint64_t{1}, 1, 40, 40, 40, 0, 0, 0}}},
      {"a wrapped counter counts on: 0xffffff00 to 0x100 is 512 cycles",
       report_of({{0, {{C, "k", 0, 512, 0xffffff00u}}}, {1, {{C, "k", 0, 12}}}}),
       AnalysisKey::Phase,
       {{std::uint64_t{0}, 2, 12, 12, 512, 0, 500, 0}}},
      {"a tile of one number in two places of the report is one tile",
       report_of({{4, {{C, "k", 0, 10}}}, {5, {{C, "k", 0, 25}}}, {4, {{C, "k", 0, 20}}}}),
       AnalysisKey::Phase,
       {{std::uint64_t{0}, 2, 25, 25, 30, 4, 5, 0}}},
      {"by kernel: texts in their order on equal imbalance",
       report_of({{0, {{C, "zeta", 0, 10}, {C, "alpha", 0, 10}}}, {1, {{C, "zeta", 0, 10}, {C, "alpha", 0, 10}}}}),
       AnalysisKey::Kernel,
       {{std::string("alpha"), 2, 10, 10, 10, 0, 0, 0}, {std::string("zeta"), 2, 10, 10, 10, 0, 0, 0}}},
      {"by tile: every group one tile, nothing to balance",
       report_of({{7, {{C, "k", 0, 5}, {S, "b", 0, 3}}}, {2, {{C, "k", 0, 9}}}}),
       AnalysisKey::Tile,
       {{std::uint64_t{2}, 1, 9, 9, 9, 2, 0, 0}, {std::uint64_t{7}, 1, 5, 5, 5, 7, 0, 3}}},
      {"a group where nobody is busy (only waiting, or idle) has no straggler",
       report_of({{0, {{S, "b", 0, 40}, {C, "k", 1, 9}}}, {1, {{I, "i", 0, 30}, {C, "k", 1, 9}}}}),
       AnalysisKey::Phase,
       {{std::uint64_t{0}, 2, 0, 0, 0, std::nullopt, 0, 40}, {std::uint64_t{1}, 2, 9, 9, 9, 0, 0, 0}}},
      {"an empty report and tiles without samples: no groups", report_of({{0, {}}, {1, {}}}), AnalysisKey::Phase, {}},
      {"no tiles at all", report_of({}), AnalysisKey::Epoch, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(imbalance_of(c.report, c.by), c.rows);
  }
  // Only groups with a straggler count for a tile.
  const ImbalanceRow nobody{.key = std::uint64_t{0}, .tiles = 2, .imbalance_cycles = 0};
  const ImbalanceRow tile3{.key = std::uint64_t{1}, .tiles = 2, .busy_max = 5, .straggler_tile = 3, .imbalance_cycles = 4};
  const ImbalanceRow rows[] = {nobody, tile3, tile3};
  EXPECT_EQ(stragglers(rows), (std::vector<StragglerRow>{{3, 2, 8}}));
}

TEST(Compare, OnTheCriticalPath) {
  // Two intervals: gemm on tile 0 is the first's critical work, softmax on
  // tile 1 the second's; gemm on tile 1 grows past tile 0's.
  const ProfileReport base = report_of({{0, {{C, "gemm", 0, 100}, {S, "barrier", 1, 10}, {C, "softmax", 2, 50}}},
                                        {1, {{C, "gemm", 0, 80}, {S, "barrier", 1, 20}, {C, "softmax", 2, 70}}}});
  const ProfileReport now = report_of({{0, {{C, "gemm", 0, 100}, {S, "barrier", 1, 12}, {C, "softmax", 2, 50}}},
                                       {1, {{C, "gemm", 0, 130}, {S, "barrier", 1, 20}, {C, "softmax", 2, 70}}}});
  const auto b = bytes_of(base), n = bytes_of(now);
  auto c = compare(*ProfileReportView::open(b), *ProfileReportView::open(n), AnalysisKey::Kernel);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_FALSE(c->critical_path_missing);
  EXPECT_EQ(c->base_model_cycles, 100u + 10 + 70);
  EXPECT_EQ(c->new_model_cycles, 130u + 12 + 70);
  EXPECT_EQ(c->barrier_delta_cycles, 2);
  std::int64_t critical = 0;
  for (const ComparisonRow& r : c->rows) {
    critical += *r.critical_delta_cycles;
    if (r.key == KeyValue(std::string("gemm"))) {
      EXPECT_EQ(*r.base_critical_cycles, 100u);
      EXPECT_EQ(*r.new_critical_cycles, 130u);
    }
    if (r.key == KeyValue(std::string("barrier"))) {
      EXPECT_EQ(*r.new_critical_cycles, 0u);  // a barrier is no work
    }
  }
  EXPECT_EQ(critical + *c->barrier_delta_cycles, static_cast<std::int64_t>(*c->new_model_cycles - *c->base_model_cycles));
  // Ranked by what each added to the run; by tile, nothing on the critical path.
  sort_by_critical_delta(*c);
  EXPECT_EQ(c->rows.front().key, KeyValue(std::string("gemm")));
  auto by_tile = compare(*ProfileReportView::open(b), *ProfileReportView::open(n), AnalysisKey::Tile);
  ASSERT_TRUE(by_tile.has_value());
  EXPECT_FALSE(by_tile->new_model_cycles || by_tile->critical_path_missing || by_tile->rows.front().critical_delta_cycles);
  // Paths of another key are refused.
  EXPECT_FALSE(add_critical_paths(*c, CriticalPath{.by = AnalysisKey::Kind}, CriticalPath{.by = AnalysisKey::Kind}));
}

TEST(Compare, KnownAnswers) {
  const ProfileReport base = report_of({{0, {{C, "gemm", 0, 1000}, {C, "softmax", 1, 500}, {S, "barrier", 1, 300}}},
                                        {1, {{C, "gemm", 0, 900}, {C, "softmax", 1, 400}}}});
  // gemm 20 % slower on both tiles; the barrier gone; a new kernel.
  const ProfileReport now = report_of({{0, {{C, "gemm", 0, 1200}, {C, "softmax", 1, 500}, {C, "norm", 2, 50}}},
                                       {1, {{C, "gemm", 0, 1080}, {C, "softmax", 1, 400}}}});
  auto c = compare(totals_of(base, AnalysisKey::Kernel), totals_of(now, AnalysisKey::Kernel));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->base_run_cycles, 1800u);  // tile 0, the longest
  EXPECT_EQ(c->new_run_cycles, 1750u);
  EXPECT_DOUBLE_EQ(*c->run_delta_percent, 100.0 * -50 / 1800);
  const std::vector<ComparisonRow> rows = {
      {std::string("gemm"), 1900, 2280, 380, 100.0 * 380 / 1900},
      {std::string("barrier"), 300, 0, -300, -100.0},
      {std::string("norm"), 0, 50, 50, std::nullopt},  // only in the new run: no percentage
      {std::string("softmax"), 900, 900, 0, 0.0},
  };
  EXPECT_EQ(c->rows, rows);

  // Equal changes in key order; numbers in numeric order.
  auto by_phase = compare(totals_of(base, AnalysisKey::Phase), totals_of(now, AnalysisKey::Phase));
  ASSERT_TRUE(by_phase.has_value());
  std::vector<KeyValue> keys;
  for (const auto& r : by_phase->rows) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<KeyValue>{std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}}));  // +380, -300, +50

  // Two views at once, as the tool compares.
  const auto b = bytes_of(base), n = bytes_of(now);
  auto direct = compare(*ProfileReportView::open(b), *ProfileReportView::open(n), AnalysisKey::Kernel);
  ASSERT_TRUE(direct.has_value());
  // Tile 1 has no barrier: no critical path, and why; the rest as from the totals.
  EXPECT_EQ(direct->critical_path_missing,
            "the base run is not in lockstep: tile 0 has 1 synchronizations, tile 1 has 0");
  EXPECT_FALSE(direct->rows.front().critical_delta_cycles.has_value());
  direct->critical_path_missing.reset();
  EXPECT_EQ(*direct, *c);

  // Empty runs compare to nothing, with no percentage of a run of 0.
  auto empty = compare(totals_of(report_of({}), AnalysisKey::Kind), totals_of(report_of({{0, {}}}), AnalysisKey::Kind));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->run_delta_percent, std::nullopt);
}

TEST(Totals, CountTheSamplesAndTakeSeveralKeysInOnePass) {
  // Tile 0 is the longest (1900); tile 3 comes in two parts, which add up.
  const ProfileReport r = report_of({{3, {{C, "gemm", 0, 1000}, {C, "gemm", 1, 500}}},
                                     {0, {{C, "gemm", 0, 1200}, {S, "", 1, 700}}},
                                     {3, {{E, "x", 2, 300}}}});
  // Cycles by kind: Exchange, Compute, Synchronization, Idle.
  const std::vector<KeyCycles> kernels = {{std::string(""), 700, 1, {0, 0, 700, 0}},
                                          {std::string("gemm"), 2700, 3, {0, 2700, 0, 0}},
                                          {std::string("x"), 300, 1, {300, 0, 0, 0}}};
  const std::vector<KeyCycles> tiles = {{std::uint64_t{0}, 1900, 2, {0, 1200, 700, 0}},
                                        {std::uint64_t{3}, 1800, 3, {300, 1500, 0, 0}}};
  EXPECT_EQ(totals_of(r, AnalysisKey::Kernel), (CycleTotals{AnalysisKey::Kernel, 1900, kernels}));
  EXPECT_EQ(totals_of(r, AnalysisKey::Tile), (CycleTotals{AnalysisKey::Tile, 1900, tiles}));

  // Several keys at once give what each gives alone, in the order asked.
  const std::vector<AnalysisKey> keys = {AnalysisKey::Tile, AnalysisKey::Kernel, AnalysisKey::Operation,
                                         AnalysisKey::Tile};
  auto several = agreed(r, [&](const auto& source) { return cycle_totals(source, std::span(keys)); });
  ASSERT_EQ(several.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(several[i], totals_of(r, keys[i])) << i;
  auto none = agreed(r, [](const auto& source) { return cycle_totals(source, std::span<const AnalysisKey>()); });
  EXPECT_TRUE(none.empty());

  // A frame's categories may hold one text twice (frames put together) and
  // texts no row uses (rows filtered away): the totals are those of the texts.
  Columns columns(r);
  ASSERT_EQ(columns.kernels, (std::vector<std::string_view>{"gemm", "", "x"}));
  const std::vector<std::string_view> categories = {"gemm", "", "x", "gemm", "unused"};
  columns.kernels = categories;
  columns.kernel[1] = 3;  // tile 3's second gemm
  auto by_text = cycle_totals(columns.samples(), std::span(keys));
  ASSERT_TRUE(by_text.has_value());
  EXPECT_EQ((*by_text)[1], (CycleTotals{AnalysisKey::Kernel, 1900, kernels}));
  EXPECT_EQ(*by_text, several);
}

TEST(Compare, FleetsSumAndKeysMustAgree) {
  const ProfileReport a = report_of({{0, {{C, "gemm", 0, 100}, {E, "x", 0, 40}}}});
  const ProfileReport b = report_of({{0, {{C, "gemm", 0, 10}}}, {1, {{C, "norm", 0, 70}}}});
  const std::vector<CycleTotals> fleet = {totals_of(a, AnalysisKey::Kind), totals_of(b, AnalysisKey::Kind)};
  auto total = sum(fleet);
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(total->run_cycles, 140u + 70u);  // each report's longest tile, added up
  EXPECT_EQ(total->keys, (std::vector<KeyCycles>{{std::string("Compute"), 180, 3, {0, 180, 0, 0}},
                                                 {std::string("Exchange"), 40, 1, {40, 0, 0, 0}}}));
  const std::vector<CycleTotals> mixed = {totals_of(a, AnalysisKey::Kind), totals_of(a, AnalysisKey::Tile)};
  EXPECT_EQ(sum(mixed).error(), PackageError::invalid("totals grouped by kind and by tile"));
  EXPECT_EQ(compare(mixed[0], mixed[1]).error(), PackageError::invalid("totals grouped by kind and by tile"));
}

TEST(Analysis, ColumnsAreChecked) {
  const Columns columns(report_of({{0, {{C, "k", 0, 10}, {E, "x", 1, 20}}}}));
  struct Case {
    const char* what;
    std::function<void(SampleColumns&)> edit;
    std::string message;
  };
  std::vector<std::int32_t> bad_kind = {0, 4}, bad_kernel = {0, -1};
  std::vector<std::uint32_t> short_phase = {0};
  const std::vector<Case> cases = {
      {"a column shorter than the others", [&](SampleColumns& c) { c.phase = short_phase; },
       "sample columns of 2 and 1 rows"},
      {"a kind past the last", [&](SampleColumns& c) { c.kind = bad_kind; }, "kind code 4 is not one of its 4 categories"},
      {"a missing kernel (pandas' code -1)", [&](SampleColumns& c) { c.kernel = bad_kernel; },
       "kernel code -1 is not one of its 2 categories"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SampleColumns samples = columns.samples();
    c.edit(samples);
    EXPECT_EQ(imbalance(samples, AnalysisKey::Phase).error(), PackageError::invalid(c.message));
    EXPECT_EQ(cycle_totals(samples, AnalysisKey::Kernel).error(), PackageError::invalid(c.message));
  }
}

TEST(Analysis, KeysByName) {
  for (AnalysisKey key : {AnalysisKey::Kernel, AnalysisKey::Operation, AnalysisKey::Kind, AnalysisKey::Tile,
                          AnalysisKey::Phase, AnalysisKey::Epoch}) {
    EXPECT_EQ(analysis_key(to_string(key)), key);
  }
  EXPECT_EQ(analysis_key("Kernel"), std::nullopt);
  EXPECT_TRUE(groups_by_text(AnalysisKey::Kind));
  EXPECT_FALSE(groups_by_text(AnalysisKey::Epoch));
}

}  // namespace

namespace {

WhatIf whatif_of(const ProfileReport& r, std::vector<Faster> faster = {}) {
  return agreed(r, [&](const auto& source) { return whatif(source, AnalysisKey::Kernel, faster); });
}

}  // namespace

TEST(WhatIf, KnownAnswers) {
  // Two tiles, two barriers. Tile 0: a 100, b 20 | c 50 | a 10.
  // Tile 1: a 60, b 60 | c 70 | a 30. Barriers: the last to arrive waits least.
  const ProfileReport r = report_of({
      {0, {{C, "a", 0, 100}, {C, "b", 0, 20}, {S, "sync", 0, 45}, {E, "c", 1, 50}, {S, "sync", 1, 25}, {I, "a", 2, 10}}},
      {1, {{C, "a", 0, 60}, {C, "b", 0, 60}, {S, "sync", 0, 5}, {E, "c", 1, 70}, {S, "sync", 1, 5}, {C, "a", 2, 30}}},
  });
  const WhatIf w = whatif_of(r);
  // Intervals: (120 | 120), (50 | 70), (10 | 30). Critical tiles: 0 (a tie,
  // the lower), 1, 1. Barriers 5 and 5.
  EXPECT_EQ(w.summary.intervals, 3u);
  EXPECT_EQ(w.summary.barrier_cycles, 10u);
  EXPECT_EQ(w.summary.model_cycles, 120u + 5 + 70 + 5 + 30);
  EXPECT_EQ(w.summary.run_cycles, 250u);  // tile 0: 100+20+45+50+25+10 (it waited longer than the model)
  EXPECT_DOUBLE_EQ(w.summary.balance_saving_cycles, 0 + 10 + 10);
  ASSERT_EQ(w.rows.size(), 3u);
  // Without a: intervals (20 | 60), (50 | 70), (0 | 0): 60+5+70+5+0 = 140, saves 90.
  // Without c: (120 | 120), (0 | 0), (10 | 30): 120+5+0+5+30 = 160, saves 70.
  // Without b: (100 | 60), (50 | 70), (10 | 30): 100+5+70+5+30 = 210, saves 20.
  // 20 % faster: a: (100 | 108), (50 | 70), (8 | 24) = 212, saves 18; c: (120 | 120),
  // (40 | 56), (10 | 30) = 216, saves 14; b: (116 | 108), ... = 226, saves 4.
  EXPECT_EQ(w.rows[0], (WhatIfRow{"a", 200, 100 + 30, 90, 100.0 * 90 / 250, 18}));
  EXPECT_EQ(w.rows[1], (WhatIfRow{"c", 120, 70, 70, 100.0 * 70 / 250, 14}));
  EXPECT_EQ(w.rows[2], (WhatIfRow{"b", 80, 20, 20, 100.0 * 20 / 250, 4}));
  // Several keys at once: a 50 % faster, c 100 %: (70 | 90), (0 | 0), (5 | 15).
  const WhatIf both = whatif_of(r, {{"a", 50}, {"c", 100}});
  EXPECT_DOUBLE_EQ(*both.summary.saving_cycles, 230.0 - (90 + 5 + 0 + 5 + 15));
  EXPECT_DOUBLE_EQ(*both.summary.projected_cycles, 250.0 - 115);
  EXPECT_DOUBLE_EQ(*both.summary.saving_percent, 100.0 * 115 / 250);
  EXPECT_EQ(both.summary.faster, (std::vector<Faster>{{"a", 50}, {"c", 100}}));
  EXPECT_EQ(both.rows, w.rows);  // the ranking is the run's, whatever is projected
  // Exact arithmetic: a decimal percent lands on the decimal answer, not near it.
  EXPECT_EQ(*whatif_of(r, {{"a", 20}}).summary.saving_cycles, 18.0);
  EXPECT_EQ(*whatif_of(r, {{"b", 0.1}}).summary.saving_cycles, 0.02);  // 20 x 0.1 %: tile 0 stays longest
}

TEST(WhatIf, SavingsAsDefinedOnRandomRuns) {
  // Runs where tiles run different keys between the same barriers, some
  // none at all, with ties: every row against the definitions, computed
  // literally over every tile, interval and key. The view's answer is
  // folded by several threads, a run of tiles each, and joined; the
  // records' and the columns' by one: agreed() holds them equal.
  const Threads threads(3);
  std::mt19937 random(7);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  const std::vector<std::string> pool = {"a", "b", "c", "d", "e"};
  for (int run = 0; run < 200; ++run) {
    const std::uint32_t tiles = 1 + below(6), intervals = 1 + below(6), top = run % 2 ? 5 : 100;
    std::vector<std::pair<std::uint32_t, std::vector<Step>>> made;
    // work[t][k][key], barriers[t][k]
    std::vector<std::vector<std::map<std::string, std::uint64_t>>> work(tiles,
                                                                        std::vector<std::map<std::string, std::uint64_t>>(intervals));
    std::vector<std::vector<std::uint64_t>> barriers(tiles, std::vector<std::uint64_t>(intervals, 0));
    std::vector<std::uint64_t> run_of(tiles, 0);
    for (std::uint32_t t = 0; t < tiles; ++t) {
      std::vector<Step> steps;
      for (std::uint32_t k = 0; k < intervals; ++k) {
        for (std::uint32_t n = below(4) + (k == 0 ? 1 : 0); n > 0; --n) {
          const std::string& key = pool[below(static_cast<std::uint32_t>(pool.size()))];
          const std::uint32_t cycles = below(top + 1);
          steps.push_back({below(2) ? C : E, key, k, cycles});
          work[t][k][key] += cycles;
          run_of[t] += cycles;
        }
        if (k + 1 < intervals) {
          const std::uint32_t cycles = 1 + below(20);
          steps.push_back({S, "sync", k, cycles});
          barriers[t][k] = cycles;
          run_of[t] += cycles;
        }
      }
      made.emplace_back(t, std::move(steps));
    }
    SCOPED_TRACE(run);
    const ProfileReport r = report_of(made);
    const WhatIf w = whatif_of(r);
    // A projection, joined alike (its key is in the run: the first step is
    // never a barrier).
    whatif_of(r, {{made.front().second.front().kernel, 12.5}});
    // The model: per interval the most work, per barrier the least wait.
    std::vector<std::uint64_t> tile_work(static_cast<std::size_t>(tiles) * intervals, 0), most(intervals, 0);
    std::uint64_t barrier = 0;
    for (std::uint32_t k = 0; k < intervals; ++k) {
      std::uint64_t least = UINT64_MAX;
      for (std::uint32_t t = 0; t < tiles; ++t) {
        for (const auto& [key, cycles] : work[t][k]) tile_work[t * intervals + k] += cycles;
        most[k] = std::max(most[k], tile_work[t * intervals + k]);
        least = std::min(least, barriers[t][k]);
      }
      if (k + 1 < intervals) barrier += least;
    }
    std::uint64_t model = barrier;
    for (std::uint64_t m : most) model += m;
    EXPECT_EQ(w.summary.model_cycles, model);
    EXPECT_EQ(w.summary.run_cycles, *std::max_element(run_of.begin(), run_of.end()));
    std::set<std::string> keys;
    for (const auto& tile : work) {
      for (const auto& interval : tile) {
        for (const auto& [key, cycles] : interval) keys.insert(key);
      }
    }
    ASSERT_EQ(w.rows.size(), keys.size());
    for (const WhatIfRow& row : w.rows) {
      std::uint64_t cycles = 0, critical = 0, without = barrier, fifths = 5 * barrier;
      for (std::uint32_t k = 0; k < intervals; ++k) {
        std::uint64_t most_without = 0, most_fifths = 0;
        std::uint32_t critical_tile = 0;
        for (std::uint32_t t = 0; t < tiles; ++t) {
          const std::uint64_t all = tile_work[t * intervals + k];
          const auto it = work[t][k].find(row.key);
          const std::uint64_t mine = it == work[t][k].end() ? 0 : it->second;
          cycles += mine;
          most_without = std::max(most_without, all - mine);
          most_fifths = std::max(most_fifths, 5 * all - mine);
          if (all > tile_work[critical_tile * intervals + k]) critical_tile = t;  // ties: the lower tile
        }
        const auto it = work[critical_tile][k].find(row.key);
        critical += it == work[critical_tile][k].end() ? 0 : it->second;
        without += most_without;
        fifths += most_fifths;
      }
      SCOPED_TRACE(row.key);
      EXPECT_EQ(row.cycles, cycles);
      EXPECT_EQ(row.critical_cycles, critical);
      EXPECT_EQ(row.saving_if_free_cycles, static_cast<double>(model - without));
      EXPECT_EQ(row.saving_if_fifth_faster_cycles,
                static_cast<double>(static_cast<long double>(5 * model - fifths) / 5.0L));
    }
  }
}

TEST(WhatIf, WrappedCountersTilesWithoutSamplesAndRefusals) {
  // A counter that wraps counts on; a tile without samples takes no part.
  const ProfileReport r = report_of({
      {3, {{C, "k", 0, 512, 0xffffff00u}, {S, "sync", 0, 1}, {C, "k", 1, 8}}},
      {4, {}},
      {5, {{C, "k", 0, 12}, {S, "sync", 0, 501}, {C, "k", 1, 9}}},
  });
  const WhatIf w = whatif_of(r);
  EXPECT_EQ(w.summary.model_cycles, 512u + 1 + 9);
  EXPECT_EQ(w.summary.run_cycles, 522u);
  ASSERT_EQ(w.rows.size(), 1u);
  EXPECT_NEAR(w.rows[0].saving_if_fifth_faster_cycles, 522 - (0.8 * 512 + 1 + 0.8 * 9), 1e-9);
  WhatIfRow k = w.rows[0];
  k.saving_if_fifth_faster_cycles = 0;
  EXPECT_EQ(k, (WhatIfRow{"k", 541, 512 + 9, 521, 100.0 * 521 / 522}));
  // Tiles out of lockstep, named as they come.
  const ProfileReport apart = report_of({
      {7, {{C, "k", 0, 10}, {S, "sync", 0, 5}}},
      {2, {{C, "k", 0, 10}, {S, "sync", 0, 5}}},
      {9, {{C, "k", 0, 10}, {S, "sync", 0, 5}, {S, "sync", 1, 5}}},
  });
  const auto bytes = bytes_of(apart);
  auto view = ProfileReportView::open(bytes);
  ASSERT_TRUE(view);
  EXPECT_EQ(whatif(*view, AnalysisKey::Kernel).error(),
            PackageError::invalid("not in lockstep: tile 7 has 1 synchronizations, tile 9 has 2"));
  EXPECT_EQ(whatif(r, AnalysisKey::Kernel, std::vector<Faster>{{"nope", 10}}).error(),
            PackageError::invalid("cannot project: no kernel 'nope' among the run's samples (synchronizations aside)"));
  EXPECT_TRUE(refused_question(whatif(r, AnalysisKey::Kernel, std::vector<Faster>{{"nope", 10}}).error()));
  EXPECT_FALSE(refused_question(whatif(*view, AnalysisKey::Kernel).error()));
  EXPECT_EQ(whatif(r, AnalysisKey::Kernel, std::vector<Faster>{{"k", 0}}).error().kind(), PackageError::Kind::Invalid);
  EXPECT_EQ(whatif(r, AnalysisKey::Kernel, std::vector<Faster>{{"k", 101}}).error().kind(), PackageError::Kind::Invalid);
  EXPECT_EQ(whatif(r, AnalysisKey::Phase).error().kind(), PackageError::Kind::Invalid);
  // No samples at all: nothing to speed up.
  const WhatIf none = whatif_of(report_of({{0, {}}}));
  EXPECT_EQ(none.summary.intervals, 0u);
  EXPECT_TRUE(none.rows.empty());
}

TEST(BusyMatrix, SharedAmongThreadsAsOneThreadSumsIt) {
  // Tile 5 listed twice, apart, sums its entries; a tile without samples
  // has no row; only Compute and Exchange are busy. The view's cells are
  // summed by several threads, a run of tiles each, and joined.
  const ProfileReport r = report_of({
      {5, {{C, "a", 0, 10}, {E, "b", 1, 7}, {S, "sync", 1, 3}}},
      {2, {{C, "a", 0, 4}, {I, "a", 0, 9}}},
      {9, {}},
      {5, {{C, "c", 2, 6}, {C, "a", 0, 1}}},
      {1, {{E, "b", 1, 8}}},
  });
  const auto bytes = bytes_of(r);
  auto view = ProfileReportView::open(bytes);
  ASSERT_TRUE(view);
  const std::vector<std::uint32_t> tiles = {1, 2, 5};
  const std::vector<KeyValue> keys = {"a", "b", "c", "sync"};
  const std::vector<std::uint64_t> busy = {0, 8, 0, 0, 4, 0, 0, 0, 11, 7, 6, 0};
  const std::vector<std::optional<std::uint32_t>> stragglers = {2, 0, 2, std::nullopt};
  for (unsigned threads : {1u, 2u, 3u, 5u}) {
    const Threads using_them(threads);
    for (SampleSource source : {SampleSource(*view), SampleSource(r)}) {
      auto m = busy_matrix(source, AnalysisKey::Kernel);
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->tiles, tiles) << threads;
      EXPECT_EQ(m->keys, keys) << threads;
      EXPECT_EQ(m->busy, busy) << threads;
      EXPECT_EQ(m->straggler_row, stragglers) << threads;
    }
  }
  // Many entries of three tiles in turn: every thread's cells hold every
  // tile, and the join sums them as one thread does.
  std::vector<std::pair<std::uint32_t, std::vector<Step>>> entries;
  for (std::uint32_t i = 0; i < 600; ++i) {
    std::vector<Step> steps;
    for (std::uint32_t j = 0; j < 20; ++j) {
      steps.push_back({j % 3 ? C : E, std::string("k").append(std::to_string((i + j) % 7)), j % 5, 1 + (i * j) % 13});
    }
    entries.emplace_back(i % 3, std::move(steps));
  }
  const ProfileReport many = report_of(entries);
  const auto many_bytes = bytes_of(many);
  auto many_view = ProfileReportView::open(many_bytes);
  ASSERT_TRUE(many_view);
  for (AnalysisKey by : {AnalysisKey::Kernel, AnalysisKey::Phase}) {
    const auto one = busy_matrix(many, by);
    ASSERT_TRUE(one);
    for (unsigned threads : {2u, 3u}) {
      const Threads using_them(threads);
      EXPECT_EQ(busy_matrix(*many_view, by), one) << threads;
    }
  }
}
