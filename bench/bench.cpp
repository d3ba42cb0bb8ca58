// Benchmarks against the cost of copying the same bytes. Every benchmark
// times the operation and its floor in the same iteration and reports
// `ratio` = operation time / floor time. Run each workload in its own
// process (scripts/bench does): heap history moves allocation-heavy figures.

#include <malloc.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <unordered_map>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>
#include <capnp/serialize.h>

#include <vorn_package/application.capnp.h>
#include <vorn_package/jobs.hpp>
#include <vorn_package/vorn_package.h>

#include "package/writer.hpp"
#include "raw_writer.hpp"
#include "workloads.hpp"

using namespace vorn_package;

namespace {

using Clock = std::chrono::steady_clock;

// Times f(); its result is destroyed after the clock has stopped. Free heap
// memory is handed back to the system first, so that the operation and its
// floor both pay for fresh pages, whatever the iterations before them left.
template <class F>
double timed(F&& f, bool fresh_pages) {
  if (fresh_pages) {
    malloc_trim(0);
  } else {
    // glibc defers part of the work of free() (merging the chunks parked in
    // its fast bins) to the next large allocation. mallopt() does that merge
    // now, so that the cost of freeing the last result is not charged to the
    // next operation; the value set is glibc's default.
    mallopt(M_MXFAST, 64 * sizeof(std::size_t) / 4);
  }
  auto start = Clock::now();
  auto result = f();
  auto stop = Clock::now();
  benchmark::DoNotOptimize(result);
  return std::chrono::duration<double>(stop - start).count();
}

// fresh_pages = false measures a steady state instead: what a process that
// decodes package after package sees once its heap has grown.
template <class Op, class Floor>
void measure(benchmark::State& state, Op&& op, Floor&& floor, std::size_t bytes, bool fresh_pages = true) {
  double op_total = 0, floor_total = 0;
  for (auto _ : state) {
    double t = timed(op, fresh_pages);
    floor_total += timed(floor, fresh_pages);
    op_total += t;
    state.SetIterationTime(t);
  }
  state.counters["ratio"] = op_total / floor_total;
  state.counters["floor_ms"] = floor_total * 1e3 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

// The floor of reading or writing n bytes: fresh memory, one copy.
std::unique_ptr<std::uint8_t[]> fresh_copy(const std::uint8_t* source, std::size_t n) {
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[n]);
  std::memcpy(copy.get(), source, n);
  return copy;
}

std::vector<std::uint8_t> encode(const Application& app) {
  std::vector<std::uint8_t> bytes;
  if (!app.write(bytes)) std::abort();
  return bytes;
}

const Application& workload(int w) {
  static std::unique_ptr<Application> apps[5];
  if (!apps[w]) {
    switch (w) {
      case 1: apps[w] = std::make_unique<Application>(workloads::w1()); break;
      case 2: apps[w] = std::make_unique<Application>(workloads::w2()); break;
      case 3: apps[w] = std::make_unique<Application>(workloads::w3()); break;
      default: apps[w] = std::make_unique<Application>(workloads::w4().app); break;
    }
  }
  return *apps[w];
}

const std::vector<std::uint8_t>& message(int w) {
  static std::vector<std::uint8_t> messages[5];
  if (messages[w].empty()) messages[w] = encode(workload(w));
  return messages[w];
}

void Write(benchmark::State& state) {
  const Application& app = workload(static_cast<int>(state.range(0)));
  const std::vector<std::uint8_t>& bytes = message(static_cast<int>(state.range(0)));
  measure(
      state,
      [&] {
        std::vector<std::uint8_t> out;
        if (!app.write(out)) std::abort();
        return out;
      },
      [&] { return fresh_copy(bytes.data(), bytes.size()); }, bytes.size());
}

// The writer's walk against the same message built by hand with the
// generated builders, each into one segment as large as the message, so
// that only the building is compared.
void BuildVsRaw(benchmark::State& state) {
  const Application& app = workload(static_cast<int>(state.range(0)));
  const std::size_t words = message(static_cast<int>(state.range(0))).size() / sizeof(capnp::word);
  auto built = [&](auto build) {
    return [&, build] {
      auto message = std::make_unique<capnp::MallocMessageBuilder>(static_cast<unsigned>(words));
      build(*message, app);
      return message;
    };
  };
  auto walk = built([](capnp::MessageBuilder& m, const Application& a) { detail::build_package(m, a); });
  auto by_hand = built([](capnp::MessageBuilder& m, const Application& a) { raw::build(m, a); });
  if (capnp::messageToFlatArray(*walk()).asBytes() != capnp::messageToFlatArray(*by_hand()).asBytes()) std::abort();
  measure(state, walk, by_hand, words * sizeof(capnp::word));
}

// range(1): 0 aligned input, 1 input starting one byte into a buffer.
void Read(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = message(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> shifted;
  std::span<const std::uint8_t> input(bytes);
  if (state.range(1)) {
    shifted.resize(bytes.size() + 1);
    std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
    input = std::span<const std::uint8_t>(shifted).subspan(1);
  }
  measure(
      state,
      [&] {
        auto app = Application::read(input);
        if (!app) std::abort();
        return app;
      },
      [&] { return fresh_copy(bytes.data(), bytes.size()); }, bytes.size());
}

// What decoding costs before any record is built: every field visited with
// the generated readers, nothing copied.
std::uint64_t traverse(std::span<const std::uint8_t> bytes) {
  namespace s = application_capnp;
  capnp::FlatArrayMessageReader reader(
      kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(bytes.data()), bytes.size() / 8),
      capnp_reader_options());
  auto root = reader.getRoot<s::Application>();
  std::uint64_t sum = root.getSchemaVersion() + root.getTarget().size() + root.getCompilerVersion().size();
  for (auto tile : root.getTiles()) {
    sum += tile.getPhysicalTile() + tile.getEntryPoint() + tile.getCommandAddress() + tile.getDiagnosticAddress();
    for (auto seg : tile.getSegments()) sum += seg.getAddress() + seg.getMemorySize() + seg.getData().size() + seg.getFlags();
  }
  for (auto plan : root.getProfileTiles()) {
    sum += plan.getPhysicalTile();
    for (auto step : plan.getSteps()) {
      sum += step.getLocalIndex() + step.getPhase() + step.getEpoch() + step.getOperation().size() +
             static_cast<unsigned>(step.getKind()) + step.getKernel().size() + step.getExchangeEventCycles();
      for (auto m : step.getMetadata()) sum += m.getName().size() + m.getValue().size();
      for (auto a : step.getExchangeActivities()) {
        sum += static_cast<unsigned>(a.getKind()) + a.getStartCycle() + a.getEndCycle();
      }
    }
  }
  sum += root.getInputs().size() + root.getOutputs().size() + root.getWeights().size() +
         root.getHostExchange().getCalls().size() + root.getEntryPoints().size() + root.getDeviceConfigWrites().size() +
         root.getDebugSymbols().size() + root.getDebugRegions().size();
  return sum;
}

// Measured in a steady state: a process that decodes package after package
// keeps its heap, so glibc is told not to hand freed memory back (which it
// otherwise does whenever the top of the heap is free), and a few warm-up
// reads grow the heap first. What remains is the cost of decoding and of
// malloc itself, not of faulting in fresh pages.
void ReadVsTraverse(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = message(2);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(Application::read(bytes));
  measure(
      state,
      [&] {
        auto app = Application::read(bytes);
        if (!app) std::abort();
        return app;
      },
      [&] { return traverse(bytes); }, bytes.size(), false);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void Validate(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const Application& app = workload(w);
  const std::vector<std::uint8_t>& bytes = message(w);
  measure(
      state,
      [&] {
        auto ok = app.validate();
        if (!ok) std::abort();
        return ok;
      },
      [&] { return Application::read(bytes); }, bytes.size());
}

// Where each tile's memory goes, read through a view (as the tool does),
// against validating the same view: the map validates first, then sweeps
// each tile's intervals.
void TileMemoryMap(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const std::vector<std::uint8_t>& bytes = message(w);
  auto view = PackageView::open(bytes);
  if (!view) std::abort();
  measure(
      state,
      [&] {
        auto map = memory_map(*view);
        if (!map) std::abort();
        return map;
      },
      [&] { return view->validate(); }, bytes.size());
}

// The floor of building W1's tile images: each image's bytes, copied once
// into fresh memory.
struct ImageFloor {
  std::vector<std::vector<std::uint8_t>> images;  // the source of the copies
  std::size_t total = 0;

  ImageFloor() {
    const Application& app = workload(1);
    for (const TileImage& tile : app.tiles) {
      images.push_back(*app.tile_image(tile.physical_tile));
      total += images.back().size();
    }
  }
  std::vector<std::unique_ptr<std::uint8_t[]>> operator()() const {
    std::vector<std::unique_ptr<std::uint8_t[]>> copies;
    copies.reserve(images.size());
    for (const auto& image : images) copies.push_back(fresh_copy(image.data(), image.size()));
    return copies;
  }
};

void TileImages(benchmark::State& state) {
  const Application& app = workload(1);
  const ImageFloor floor;
  measure(
      state,
      [&] {
        std::vector<std::vector<std::uint8_t>> images;
        images.reserve(app.tiles.size());
        for (const TileImage& tile : app.tiles) images.push_back(*app.tile_image(tile.physical_tile));
        return images;
      },
      floor, floor.total);
}

const workloads::W4& w4() {
  static workloads::W4 w = workloads::w4();
  return w;
}

void ProfileSynthesis(benchmark::State& state) {
  const workloads::W4& w = w4();
  measure(
      state,
      [&] {
        auto report = w.app.profile_report(w.runtime_output, 1500000000);
        if (!report) std::abort();
        return report;
      },
      [&] {
        std::vector<std::vector<ProfileStep>> copy;
        copy.reserve(w.app.profile_tiles.size());
        for (const TileProfilePlan& plan : w.app.profile_tiles) copy.push_back(plan.steps);
        return copy;
      },
      w.runtime_output.size());
}

const ProfileReport& w4_report() {
  static ProfileReport report = *w4().app.profile_report(w4().runtime_output, 1500000000);
  return report;
}

void ReportWrite(benchmark::State& state) {
  std::vector<std::uint8_t> bytes;
  if (!w4_report().write(bytes)) std::abort();
  measure(
      state,
      [&] {
        std::vector<std::uint8_t> out;
        if (!w4_report().write(out)) std::abort();
        return out;
      },
      [&] { return fresh_copy(bytes.data(), bytes.size()); }, bytes.size());
}

void ReportRead(benchmark::State& state) {
  std::vector<std::uint8_t> bytes;
  if (!w4_report().write(bytes)) std::abort();
  measure(
      state,
      [&] {
        auto report = ProfileReport::read(bytes);
        if (!report) std::abort();
        return report;
      },
      [&] { return fresh_copy(bytes.data(), bytes.size()); }, bytes.size());
}

// Every sample of a report through the interface for C, one call each,
// against the C++ view's loop over the same fields: what a C caller pays
// per call.
void CReportSample(benchmark::State& state) {
  std::vector<std::uint8_t> bytes;
  if (!w4_report().write(bytes)) std::abort();
  vp_report* report = nullptr;
  if (vp_report_open_memory(bytes.data(), bytes.size(), &report, nullptr) != VP_OK) std::abort();
  auto view = ProfileReportView::open(bytes);
  if (!view) std::abort();
  measure(
      state,
      [&] {
        std::uint64_t sum = 0;
        const std::size_t tiles = vp_report_tile_count(report);
        for (std::size_t t = 0; t < tiles; ++t) {
          vp_report_tile_info info;
          if (vp_report_tile(report, t, &info, nullptr) != VP_OK) std::abort();
          for (std::size_t i = 0; i < info.sample_count; ++i) {
            vp_sample s;
            if (vp_report_sample(report, t, i, &s, nullptr) != VP_OK) std::abort();
            sum += s.kind + (s.end_cycle - s.start_cycle) + static_cast<unsigned char>(s.kernel[0]) +
                   static_cast<unsigned char>(s.operation[0]);
          }
        }
        return sum;
      },
      [&] {
        std::uint64_t sum = 0;
        for (TileProfileView tile : view->tiles()) {
          for (CycleSampleView s : tile.samples()) {
            const ProfileStepView step = s.step();
            sum += static_cast<std::uint32_t>(step.kind()) + (s.end_cycle() - s.start_cycle()) +
                   static_cast<unsigned char>(*step.kernel().data()) + static_cast<unsigned char>(*step.operation().data());
          }
        }
        return sum;
      },
      bytes.size(), false);
  vp_report_close(report);
}

// A workload's package as a file, for the mapped-file benchmarks.
const std::string& package_file(int w) {
  static std::string paths[5];
  if (paths[w].empty()) {
    paths[w] = fmt::format("/tmp/vorn-package-bench-w{}-{}.vpkg", w, getpid());
    const std::vector<std::uint8_t>& bytes = message(w);
    std::ofstream(paths[w], std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::atexit([] {
      for (const std::string& path : paths) {
        if (!path.empty()) std::remove(path.c_str());
      }
    });
  }
  return paths[w];
}

MappedFile mapped(const std::string& path) {
  auto file = MappedFile::open(path);
  if (!file) std::abort();
  return std::move(*file);
}

// What a summary or a validation needs is the metadata: a view touches only
// those pages of the file, the owned reader copies all of it.
void ViewValidate(benchmark::State& state) {
  const std::string& path = package_file(1);
  measure(
      state,
      [&] {
        auto file = std::make_unique<MappedFile>(mapped(path));
        auto view = PackageView::open(file->bytes());
        if (!view || !view->validate()) std::abort();
        return std::pair{std::move(file), std::move(*view)};
      },
      [&] {
        MappedFile file = mapped(path);
        auto app = Application::read(file.bytes());
        if (!app) std::abort();
        return app;
      },
      message(1).size());
}

// A loader: open, validate and build every tile's image from the mapped
// file, against one fresh copy of the image bytes.
void ViewLoad(benchmark::State& state) {
  const std::string& path = package_file(1);
  const ImageFloor floor;
  measure(
      state,
      [&] {
        MappedFile file = mapped(path);
        auto view = PackageView::open(file.bytes());
        if (!view || !view->validate()) std::abort();
        std::vector<std::vector<std::uint8_t>> images;
        images.reserve(view->tiles().size());
        for (TileView tile : view->tiles()) images.push_back(*view->tile_image(tile.physical_tile()));
        return images;
      },
      floor, floor.total);
}

// open() adds the UTF-8 and enumerant checks to a traversal, on one thread
// (argument 1) or on every core (0); the traversal is one thread's.
void ViewOpenVsTraverse(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = message(2);
  set_jobs(static_cast<unsigned>(state.range(0)));
  measure(
      state,
      [&] {
        auto view = PackageView::open(bytes);
        if (!view) std::abort();
        return view;
      },
      [&] { return traverse(bytes); }, bytes.size(), false);
  set_jobs(0);
}

// The tool's report summary: cycles per tile and kind, totals per kernel.
struct Summary {
  std::vector<std::array<std::uint64_t, 4>> tiles;
  std::unordered_map<std::string, std::uint64_t> kernels;
};

template <class Tiles, class Samples, class Cycles, class Kernel, class Kind>
Summary summarize(const Tiles& tiles, Samples samples, Cycles cycles, Kernel kernel, Kind kind) {
  Summary s;
  s.tiles.reserve(tiles.size());
  std::unordered_map<std::string_view, std::uint64_t> kernels;
  for (const auto& tile : tiles) {
    auto& row = s.tiles.emplace_back();
    for (const auto& sample : samples(tile)) {
      const std::uint64_t d = cycles(sample);
      row[static_cast<unsigned>(kind(sample)) & 3] += d;
      kernels[kernel(sample)] += d;
    }
  }
  for (auto [name, total] : kernels) s.kernels.emplace(std::string(name), total);
  return s;
}

const std::vector<std::uint8_t>& w4_report_bytes() {
  static std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b;
    if (!w4_report().write(b)) std::abort();
    return b;
  }();
  return bytes;
}

void ReportSummary(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = w4_report_bytes();
  measure(
      state,
      [&] {
        auto view = ProfileReportView::open(bytes);
        if (!view) std::abort();
        return summarize(
            view->tiles(), [](const TileProfileView& t) { return t.samples(); },
            [](const CycleSampleView& s) { return s.cycles(); },
            [](const CycleSampleView& s) { return s.step().kernel(); },
            [](const CycleSampleView& s) { return s.step().kind(); });
      },
      [&] {
        auto report = ProfileReport::read(bytes);
        if (!report) std::abort();
        Summary summary = summarize(
            report->tiles, [](const TileProfile& t) -> const std::vector<CycleSample>& { return t.samples; },
            [](const CycleSample& s) { return s.cycles(); },
            [](const CycleSample& s) { return std::string_view(s.step.kernel); },
            [](const CycleSample& s) { return s.step.kind; });
        return std::pair{std::move(summary), std::move(*report)};
      },
      bytes.size());
}

}  // namespace

// The operations timed here take milliseconds against floors of a second:
// a fixed count of iterations keeps the floors from taking minutes.
BENCHMARK(ViewValidate)->Name("view_validate/W1")->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ViewLoad)->Name("view_load/W1")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ViewOpenVsTraverse)->Name("view_open_vs_traverse/W2/j1")->Arg(1)->MinTime(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ViewOpenVsTraverse)->Name("view_open_vs_traverse/W2/all")->Arg(0)->MinTime(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReportSummary)->Name("report_summary/W4")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Write)->Name("write/W1")->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Write)->Name("write/W2")->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BuildVsRaw)->Name("build_vs_raw/W1")->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BuildVsRaw)->Name("build_vs_raw/W2")->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Read)->Name("read/W1/aligned")->Args({1, 0})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Read)->Name("read/W1/unaligned")->Args({1, 1})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Read)->Name("read/W2/aligned")->Args({2, 0})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Read)->Name("read/W2/unaligned")->Args({2, 1})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadVsTraverse)->Name("read_vs_traverse/W2")->MinTime(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Validate)->Name("validate/W2")->Arg(2)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Validate)->Name("validate/W3")->Arg(3)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TileMemoryMap)->Name("memory/W3")->Arg(3)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TileImages)->Name("tile_image/W1")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ProfileSynthesis)->Name("profile_report/W4")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReportWrite)->Name("report_write/W4")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReportRead)->Name("report_read/W4")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CReportSample)->Name("c_report_sample/W4")->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
