// The work shared among the library's threads gives what one thread gives:
// the same bytes, the same answers, and on a damaged file the same error.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <kj/exception.h>

#include <vorn_package/jobs.hpp>

#include "fixtures.hpp"
#include "operations/report_in_place.hpp"
#include "codec/placement.hpp"
#include "base/parallel.hpp"

using namespace vorn_package;

namespace {

// Back to the defaults whatever a test ends with.
struct Defaults {
  ~Defaults() {
    set_jobs(0);
    set_progress_sink(nullptr);
  }
};

// In lockstep, every tile's kinds in the same order (its barriers at the
// same steps); otherwise each tile's own.
ProfileStep step(std::uint32_t tile, std::uint32_t i, bool lockstep = false) {
  const ProfileStepKind kinds[] = {ProfileStepKind::Exchange, ProfileStepKind::Compute,
                                   ProfileStepKind::Synchronization, ProfileStepKind::Idle};
  ProfileStep s{.local_index = i, .phase = i / 2, .epoch = i / 4, .operation = "op" + std::to_string((tile + i) % 5),
                .kind = kinds[(lockstep ? i : tile + i) % 4], .kernel = "kernel" + std::to_string((tile * 7 + i) % 11)};
  if (i % 3 == 0) s.metadata = {{"reason", "Barrier"}};
  if (i % 4 == 1) s.exchange_activities = {{ProfileExchangeActivityKind::Send, 9, 2}};
  return s;
}

// 300 tiles of 1 to 9 steps, and the runtime output of their counters.
struct ARun {
  Application app;
  std::vector<std::uint8_t> output;
};

ARun many_tiles(bool lockstep = false) {
  ARun r;
  r.app = fixtures::sample();
  Binding cycles{.name = "profile.cycles", .dtype = "u32"};
  std::uint64_t words = 0;
  for (std::uint32_t tile = 0; tile < 300; ++tile) {
    TileProfilePlan plan{.physical_tile = tile};
    const std::uint32_t steps = lockstep ? 9 : 1 + (tile * 5) % 9;
    for (std::uint32_t i = 0; i < steps; ++i) plan.steps.push_back(step(tile, i, lockstep));
    cycles.slices.push_back(RegionSlice{.tile = tile, .tile_address = 0x4c100, .file_offset = words * 4,
                                        .size = (steps + 1) * 4});
    for (std::uint32_t i = 0; i <= steps; ++i) {
      const std::uint32_t counter = tile * 1000 + i * (10 + (tile + i) % 13);
      for (int shift = 0; shift < 32; shift += 8) r.output.push_back(static_cast<std::uint8_t>(counter >> shift));
    }
    words += steps + 1;
    r.app.profile_tiles.push_back(std::move(plan));
  }
  cycles.shape = {static_cast<std::uint32_t>(words)};
  r.app.outputs = {cycles};
  return r;
}

std::vector<std::uint8_t> report_bytes(std::span<const std::uint8_t> package, std::span<const std::uint8_t> output) {
  auto view = PackageView::open(package);
  EXPECT_TRUE(view.has_value()) << view.error();
  std::vector<std::uint64_t> words;
  std::size_t size = 0;
  auto written = write_profile_report(*view, output, 1500000000, [&](std::uint64_t n) {
    size = static_cast<std::size_t>(n);
    words.assign(size / 8 + 1, 0);
    return std::span(reinterpret_cast<std::uint8_t*>(words.data()), size);
  });
  EXPECT_TRUE(written.has_value()) << written.error();
  const auto* p = reinterpret_cast<const std::uint8_t*>(words.data());
  return {p, p + size};
}

struct Answers {
  std::vector<std::uint8_t> report;
  std::vector<CycleTotals> totals;
  RunSummary summary;
  // By kernel and by kind: the path, or the refusal of a run out of lockstep.
  std::vector<std::expected<CriticalPath, PackageError>> paths;
  std::vector<std::expected<WhatIf, PackageError>> whatifs;  // likewise, and one with a projection
  std::vector<std::expected<BusyMatrix, PackageError>> matrices;
  friend bool operator==(const Answers&, const Answers&) = default;
};

Answers answers(const ARun& r) {
  Answers a;
  a.report = report_bytes(fixtures::unvalidated(r.app), r.output);
  auto view = ProfileReportView::open(a.report);
  EXPECT_TRUE(view.has_value()) << view.error();
  static constexpr AnalysisKey kKeys[] = {AnalysisKey::Tile, AnalysisKey::Kernel, AnalysisKey::Phase,
                                          AnalysisKey::Kind};
  auto totals = cycle_totals(*view, std::span(kKeys));
  EXPECT_TRUE(totals.has_value());
  a.totals = *totals;
  a.summary = *run_summary(*view, 5);
  for (AnalysisKey by : {AnalysisKey::Kernel, AnalysisKey::Kind}) {
    a.paths.push_back(critical_path(*view, by));
    a.whatifs.push_back(whatif(*view, by));
  }
  a.whatifs.push_back(whatif(*view, AnalysisKey::Kernel, std::vector<Faster>{{"kernel3", 30}, {"kernel8", 12.5}}));
  for (AnalysisKey by : kKeys) a.matrices.push_back(busy_matrix(*view, by));
  return a;
}

// What opening gives: ok, or the error.
std::string opened(std::span<const std::uint8_t> bytes, bool report) {
  if (report) {
    auto view = ProfileReportView::open(bytes);
    return view ? "ok" : view.error().message();
  }
  auto view = PackageView::open(bytes);
  return view ? "ok" : view.error().message();
}

}  // namespace

TEST(Jobs, TheSameBytesAndAnswersWithAnyNumberOfThreads) {
  Defaults restore;
  for (bool lockstep : {false, true}) {
    const ARun r = many_tiles(lockstep);
    set_jobs(1);
    EXPECT_EQ(jobs(), 1u);
    const Answers one = answers(r);
    ASSERT_EQ(ProfileReport::read(one.report), r.app.profile_report(r.output, 1500000000));
    EXPECT_EQ(one.paths.front().has_value(), lockstep);
    EXPECT_EQ(one.whatifs.front().has_value(), lockstep);
    for (unsigned n : {2u, 3u, 8u, 300u, 1000u}) {
      set_jobs(n);
      EXPECT_EQ(jobs(), n);
      EXPECT_TRUE(answers(r) == one) << n << " threads, " << (lockstep ? "in lockstep" : "out of lockstep");
    }
  }
  set_jobs(0);
  EXPECT_GE(jobs(), 1u);
}

// Each byte of a package's plans and of a report damaged in turn: opening
// with many threads fails exactly where and how one thread does (they split
// the tiles; the error must still be the first tile's in order).
TEST(Jobs, DamagedFilesFailAsOnOneThread) {
  Defaults restore;
  const ARun r = many_tiles();
  const std::vector<std::uint8_t> package = fixtures::unvalidated(r.app);
  set_jobs(1);
  const std::vector<std::uint8_t> report = report_bytes(package, r.output);
  std::size_t failures = 0;
  for (bool is_report : {false, true}) {
    const std::vector<std::uint8_t>& original = is_report ? report : package;
    for (std::size_t at = 8; at < original.size(); at += 47) {
      for (std::uint8_t flip : {std::uint8_t{0xff}}) {
        std::vector<std::uint8_t> damaged = original;
        damaged[at] ^= flip;
        set_jobs(1);
        const std::string alone = opened(damaged, is_report);
        set_jobs(4);
        ASSERT_EQ(opened(damaged, is_report), alone) << (is_report ? "report" : "package") << " byte " << at;
        failures += alone != "ok";
      }
    }
  }
  EXPECT_GT(failures, 20u) << "the damage reaches the checks";
}

TEST(Jobs, ProgressOnTheCallingThreadToTheEnd) {
  Defaults restore;
  const ARun r = many_tiles();
  set_jobs(1);
  const std::vector<std::uint8_t> report = report_bytes(fixtures::unvalidated(r.app), r.output);
  auto view = ProfileReportView::open(report);
  ASSERT_TRUE(view.has_value());
  set_jobs(3);
  std::vector<Progress> seen;
  std::vector<std::string> tasks;
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  set_progress_sink([&](const Progress& p) {
    elsewhere |= std::this_thread::get_id() != caller;
    tasks.emplace_back(p.task);
    seen.push_back(p);
  });
  ASSERT_TRUE(cycle_totals(*view, AnalysisKey::Kernel).has_value());
  set_progress_sink(nullptr);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(tasks.front(), "summing the samples");
  EXPECT_EQ(seen.front().done, 0u);
  EXPECT_EQ(seen.back().done, 300u);
  EXPECT_EQ(seen.back().total, 300u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].done, seen[i].done);
  // A sink that throws changes nothing.
  set_progress_sink([](const Progress&) { throw std::runtime_error("no"); });
  EXPECT_TRUE(cycle_totals(*view, AnalysisKey::Kernel).has_value());
}

// Parts made side by side are consumed in order, and a failure is the one a
// single thread meets first: a then() before a later make() that throws.
TEST(Jobs, RunInOrderConsumesInOrderAndFailsAsOneThread) {
  Defaults restore;
  struct Case {
    std::size_t make_throws, then_throws, expected_failure, consumed;
  };
  const Case cases[] = {{SIZE_MAX, SIZE_MAX, SIZE_MAX, 200}, {7, 3, 3, 3}, {3, 7, 3, 3}, {0, SIZE_MAX, 0, 0},
                        {SIZE_MAX, 199, 199, 199}};
  for (unsigned n : {1u, 2u, 5u}) {
    set_jobs(n);
    for (const Case& c : cases) {
      std::vector<std::size_t> made(200, SIZE_MAX), consumed;
      std::size_t failed = SIZE_MAX;
      try {
        run_in_order(
            {}, 200,
            [&](std::size_t i, unsigned worker) {
              if (i == c.make_throws) throw std::runtime_error(std::to_string(i));
              made[i] = worker;
            },
            [&](std::size_t i, unsigned worker) {
              EXPECT_EQ(made[i], worker) << "consumed on the worker that made it";
              if (i == c.then_throws) throw std::runtime_error(std::to_string(i));
              consumed.push_back(i);
            });
      } catch (const std::runtime_error& e) {
        failed = std::stoul(e.what());
      }
      EXPECT_EQ(failed, c.expected_failure) << n << " threads";
      ASSERT_EQ(consumed.size(), c.consumed) << n << " threads";
      for (std::size_t i = 0; i < consumed.size(); ++i) EXPECT_EQ(consumed[i], i);
    }
  }
}

// Cap'n Proto's exceptions belong to the thread that threw them: one thrown
// on another thread than the caller's reaches the caller as an equal
// exception, and ends there without ending the process.
TEST(Jobs, CapnpFailuresOnOtherThreadsReachTheCaller) {
  Defaults restore;
  set_jobs(2);
  auto on_another_thread = [](std::atomic<bool>& thrown, unsigned worker) {
    if (worker != 0) {
      thrown = true;
      kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "lost on a worker"));
    }
    // The calling thread waits for the other to have thrown.
    for (int i = 0; i < 2000 && !thrown; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto caught = [](const std::function<void()>& run) -> std::string {
    try {
      run();
    } catch (const kj::Exception& e) {
      return std::string(e.getDescription().cStr()) + (e.getType() == kj::Exception::Type::DISCONNECTED ? "!" : "?");
    }
    return "nothing";
  };
  std::atomic<bool> thrown{false};
  EXPECT_EQ(caught([&] {
              detail::run_chunks({}, 1000, [&](std::size_t, std::size_t, unsigned worker) {
                on_another_thread(thrown, worker);
              });
            }),
            "lost on a worker!");
  ASSERT_TRUE(thrown);
  thrown = false;
  EXPECT_EQ(caught([&] {
              run_in_order(
                  {}, 1000, [&](std::size_t, unsigned worker) { on_another_thread(thrown, worker); },
                  [](std::size_t, unsigned) {});
            }),
            "lost on a worker!");
  ASSERT_TRUE(thrown);
}
