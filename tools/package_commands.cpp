// inspect, validate, image, profile, example.

#include <filesystem>
#include <iostream>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

// Formats a value as lowercase hex with a 0x prefix and no padding (0x4c000 gives "0x4c000"). Both
// the text report and the image file names use it.
std::string hex(std::uint64_t v) { return fmt::format("0x{:x}", v); }

// Without segments, loadable stays false and load_base and image_bytes stay 0. Callers check
// loadable before trusting load_base.
struct Extent {
  bool loadable = false;
  std::uint32_t load_base = 0;
  std::uint64_t image_bytes = 0;
};

// Where a tile's image goes and how large it is, without building it.
Extent extent_of(const TileView& tile) {
  Extent e;
  auto segments = tile.segments();
  if (segments.empty()) return e;
  e.loadable = true;
  // Starts at the largest 32-bit value so the first min() takes the lowest segment address.
  e.load_base = UINT32_MAX;
  for (SegmentView s : segments) e.load_base = std::min(e.load_base, s.address());
  // The image spans from the lowest address to the highest segment end, gaps included, using
  // memory_size rather than data size. With the example tile's segments (0x4c000, 4096 bytes) and
  // (0x4e000, 0x2000 bytes), load_base is 0x4c000 and image_bytes is max(0x1000, 0x4000) = 16384.
  // The addition is done in 64 bits, so a segment ending past 4 GiB does not wrap.
  for (SegmentView s : segments) {
    e.image_bytes = std::max<std::uint64_t>(e.image_bytes, std::uint64_t{s.address() - e.load_base} + s.memory_size());
  }
  return e;
}

// Renders any iterable as "[a, b, c]". An empty one gives "[]".
template <class Numbers>
std::string list_text(const Numbers& numbers) {
  return fmt::format("[{}]", fmt::join(numbers.begin(), numbers.end(), ", "));
}

// Builds the report as ordered_json, so keys come out in insertion order and the output stays
// stable between runs. The validation result is included rather than thrown, so a package that
// fails validation still gets a full summary.
ordered_json inspect_json(const PackageView& app, const std::expected<void, PackageError>& valid) {
  ordered_json j;
  j["header"] = {{"schema_version", kSchemaVersion},
                 {"target", std::string(kTarget)},
                 {"tile_memory_base", kTileMemoryBase},
                 {"tile_memory_size", kTileMemorySize},
                 {"compiler_version", app.compiler_version()}};
  j["valid"] = valid.has_value();
  if (!valid) j["validation_error"] = valid.error().message();
  ordered_json tiles = ordered_json::array();
  for (TileView t : app.tiles()) {
    Extent e = extent_of(t);
    ordered_json segments = ordered_json::array();
    for (SegmentView s : t.segments()) {
      segments.push_back({{"address", s.address()}, {"memory_size", s.memory_size()}, {"data_size", s.data().size()},
                          {"flags", s.flags()}});
    }
    tiles.push_back({{"physical_tile", t.physical_tile()},
                     {"segments", segments},
                     {"load_base", e.loadable ? ordered_json(e.load_base) : ordered_json(nullptr)},
                     {"image_bytes", e.image_bytes},
                     {"entry_point", t.entry_point()},
                     {"command_address", t.command_address()},
                     {"diagnostic_address", t.diagnostic_address()}});
  }
  j["tiles"] = tiles;
  ordered_json bindings;
  // The three binding lists share one shape, so one loop writes each under its own key.
  for (auto [direction, list] : {std::pair{"inputs", app.inputs()}, {"outputs", app.outputs()}, {"weights", app.weights()}}) {
    ordered_json out = ordered_json::array();
    for (BindingView b : list) {
      ordered_json slices = ordered_json::array();
      for (RegionSliceView s : b.slices()) {
        slices.push_back({{"tile", s.tile()}, {"tile_address", s.tile_address()}, {"file_offset", s.file_offset()},
                          {"size", s.size()}});
      }
      out.push_back({{"name", b.name()}, {"dtype", b.dtype()}, {"shape", b.shape().to_vector()}, {"slices", slices},
                     {"binding_size", binding_size(b)}});
    }
    bindings[direction] = out;
  }
  j["bindings"] = bindings;
  HostExchangeView ex = app.host_exchange();
  ordered_json pages = ordered_json::array();
  for (HostPageView p : ex.pages()) pages.push_back({{"index", p.index()}, {"size", p.size()}});
  ordered_json calls = ordered_json::array();
  for (HostCallView c : ex.calls()) {
    // Shared by a call's inputs and outputs, which have the same slice fields.
    auto slices = [](const HostSliceViews& list) {
      ordered_json out = ordered_json::array();
      for (HostSliceView s : list) {
        out.push_back({{"page", s.page()}, {"page_offset", s.page_offset()}, {"file_offset", s.file_offset()},
                       {"size", s.size()}});
      }
      return out;
    };
    calls.push_back({{"name", c.name()}, {"command", c.command()}, {"phases", c.phases()},
                     {"invocations", c.invocations()}, {"inputs", slices(c.inputs())}, {"outputs", slices(c.outputs())},
                     {"input_batch_ends", c.input_batch_ends().to_vector()},
                     {"output_batch_ends", c.output_batch_ends().to_vector()}});
  }
  j["host_exchange"] = {{"startup_mark", ex.startup_mark()}, {"command_page", ex.command_page()},
                        {"command_offset", ex.command_offset()}, {"pages", pages},
                        {"attach_order", ex.attach_order().to_vector()}, {"calls", calls}};
  ordered_json entries = ordered_json::array();
  for (EntryPointView e : app.entry_points()) {
    entries.push_back({{"name", e.name()}, {"command", e.command()}, {"external_syncs", e.external_syncs()}});
  }
  j["entry_points"] = entries;
  ordered_json writes = ordered_json::array();
  for (DeviceConfigWriteView w : app.device_config_writes()) writes.push_back({{"offset", w.offset()}, {"value", w.value()}});
  j["device_config_writes"] = writes;
  ordered_json symbols = ordered_json::array();
  for (DebugSymbolView s : app.debug_symbols()) symbols.push_back({{"name", s.name()}, {"address", s.address()}});
  j["debug_symbols"] = symbols;
  ordered_json regions = ordered_json::array();
  for (DebugRegionView r : app.debug_regions()) {
    regions.push_back(
        {{"physical_tile", r.physical_tile()}, {"address", r.address()}, {"size", r.size()}, {"name", r.name()}});
  }
  j["debug_regions"] = regions;
  ordered_json plans = ordered_json::array();
  for (TileProfilePlanView p : app.profile_tiles()) {
    // Only the step count of each plan is reported, not the steps themselves.
    plans.push_back({{"physical_tile", p.physical_tile()}, {"steps", p.steps().size()}});
  }
  j["profile_plans"] = plans;
  return j;
}

// Appends one formatted line and a newline. fmt::format_string checks the arguments against the
// format at compile time.
template <class... Args>
void line(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  out += fmt::format(format, std::forward<Args>(args)...);
  out += '\n';
}

// Collects the whole report in one string and writes it once at the end.
void inspect_text(const std::string& path, const PackageView& app, const std::expected<void, PackageError>& valid) {
  std::string out;
  line(out, "Package: {}", path);
  line(out, "  Schema version:    {}", kSchemaVersion);
  line(out, "  Target:            {}", kTarget);
  line(out, "  Tile memory:       {}..{} ({} bytes)", hex(kTileMemoryBase), hex(kTileMemoryEnd), kTileMemorySize);
  line(out, "  Compiler version:  {}", app.compiler_version());
  line(out, "  Valid:             {}", valid ? std::string("yes") : "no: " + valid.error().message());
  line(out, "");
  line(out, "Tiles ({}):", app.tiles().size());
  // These column widths must match the row format below, or the table no longer lines up.
  line(out, "  {:>8} {:>8} {:>10} {:>11} {:>10} {:>10} {:>10}", "Tile", "Segments", "Load base", "Image bytes", "Entry",
       "Command", "Diagnostic");
  for (TileView t : app.tiles()) {
    Extent e = extent_of(t);
    line(out, "  {:>8} {:>8} {:>10} {:>11} {:>10} {:>10} {:>10}", t.physical_tile(), t.segments().size(),
         e.loadable ? hex(e.load_base) : "-", e.image_bytes, hex(t.entry_point()), hex(t.command_address()),
         hex(t.diagnostic_address()));
  }
  for (auto [direction, list] : {std::pair{"Inputs", app.inputs()}, {"Outputs", app.outputs()}, {"Weights", app.weights()}}) {
    line(out, "");
    line(out, "{} ({}):", direction, list.size());
    // An empty list still gets its heading with a count of 0, but no column header.
    if (list.empty()) continue;
    line(out, "  {:<32} {:<8} {:<20} {:>7} {:>14}", "Name", "Dtype", "Shape", "Slices", "Size");
    for (BindingView b : list) {
      line(out, "  {:<32} {:<8} {:<20} {:>7} {:>14}", b.name(), b.dtype(), list_text(b.shape()), b.slices().size(),
           binding_size(b));
    }
  }
  HostExchangeView ex = app.host_exchange();
  line(out, "");
  line(out, "Host exchange:");
  line(out, "  Startup mark:      {}", ex.startup_mark());
  line(out, "  Command word:      page {} offset {}", ex.command_page(), hex(ex.command_offset()));
  std::string pages;
  // Each page is written as " index:size", so pages 0 and 1 of 4096 bytes read " 0:4096 1:4096".
  for (HostPageView p : ex.pages()) pages += fmt::format(" {}:{}", p.index(), p.size());
  line(out, "  Pages ({}):{}", ex.pages().size(), pages);
  line(out, "  Attach order:      {}", list_text(ex.attach_order()));
  line(out, "  Calls ({}):", ex.calls().size());
  for (HostCallView c : ex.calls()) {
    line(out, "    {:<24} command {} phases {} invocations {}  inputs {} in batches {}  outputs {} in batches {}",
         c.name(), c.command(), c.phases(), c.invocations(), c.inputs().size(), list_text(c.input_batch_ends()),
         c.outputs().size(), list_text(c.output_batch_ends()));
  }
  line(out, "");
  line(out, "Entry points ({}):", app.entry_points().size());
  for (EntryPointView e : app.entry_points()) {
    line(out, "  {:<32} command {} external syncs {}", e.name(), e.command(), e.external_syncs());
  }
  line(out, "");
  line(out, "Device configuration writes ({}):", app.device_config_writes().size());
  for (DeviceConfigWriteView w : app.device_config_writes()) line(out, "  [{:>8}] = {}", hex(w.offset()), hex(w.value()));
  line(out, "");
  line(out, "Debug symbols ({}):", app.debug_symbols().size());
  for (DebugSymbolView s : app.debug_symbols()) line(out, "  {:>10}  {}", hex(s.address()), s.name());
  line(out, "");
  line(out, "Debug regions ({}):", app.debug_regions().size());
  for (DebugRegionView r : app.debug_regions()) {
    // A physical tile of 0xFFFFFFFF is printed as "device" instead of a number.
    line(out, "  {:>8} {:>10} {:>10}  {}",
         r.physical_tile() == 0xFFFFFFFFu ? std::string("device") : std::to_string(r.physical_tile()), hex(r.address()),
         r.size(), r.name());
  }
  line(out, "");
  // Sums steps over all tiles for the heading; each tile's own count follows.
  std::size_t steps = 0;
  for (TileProfilePlanView p : app.profile_tiles()) steps += p.steps().size();
  line(out, "Profiling plans ({} tiles, {} steps):", app.profile_tiles().size(), steps);
  for (TileProfilePlanView p : app.profile_tiles()) line(out, "  tile {:>8}: {} steps", p.physical_tile(), p.steps().size());
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

// Prints the summary first and only then fails on an invalid package. The report still appears,
// and the exit status still reports the error.
int cmd_inspect(const std::string& path, bool json) {
  auto package = open_package(path);
  // Like readelf on a damaged file: the summary, then what is wrong with it.
  auto valid = package->view.validate();
  if (json) {
    std::cout << inspect_json(package->view, valid).dump(2) << '\n';
  } else {
    inspect_text(path, package->view, valid);
  }
  // Flushes the report so it is out before fail() reports the validation error.
  std::fflush(stdout);
  if (!valid) fail(path, valid.error());
  return 0;
}

// Each package is checked on its own, and a Failure ends only that package's check. The result is
// the highest status seen: statuses 0, 1 and 2 give 2. An empty list returns 0.
int cmd_validate(const std::vector<std::string>& packages) {
  int status = 0;
  for (const std::string& path : packages) {
    try {
      open_valid_package(path);
      fmt::print("{}: ok\n", path);
    } catch (const Failure& f) {
      fmt::print("{}: {}\n", path, f.detail);
      status = std::max(status, f.status);
    }
  }
  return status;
}

// Writes either the single tile named by `tile` to `out`, or, with `all`, every loadable tile into
// the directory `out`.
int cmd_image(const std::string& path, std::optional<std::uint32_t> tile, bool all, const std::string& out) {
  auto package = open_valid_package(path);
  const PackageView& app = package->view;
  OutputSet outputs;
  std::string summary;
  // Each image is finished at once, so a write error shows up at that file, but nothing becomes
  // visible before the set's commit. The summary line is held back until then too.
  auto one = [&](const TileView& t, const std::string& target) {
    auto image = app.tile_image(t.physical_tile());
    if (!image) fail(fmt::format("tile {}", t.physical_tile()), image.error());
    Output& file = outputs.add(target);
    file.write(*image);
    file.finish();
    summary += fmt::format("tile {}: load base {}, {} bytes -> {}\n", t.physical_tile(), hex(extent_of(t).load_base),
                           image->size(), target);
  };
  if (all) {
    std::error_code ec;
    // An existing directory is accepted. Only a failure to create it is reported.
    std::filesystem::create_directories(out, ec);
    if (ec) fail(kIoError, out, ec.message());
    for (TileView t : app.tiles()) {
      if (t.segments().empty()) continue;  // nothing to load
      // The name carries the tile and its load base, so tile 3 loading at 0x4c000 becomes
      // "tile-3-0x4c000.bin".
      one(t, (std::filesystem::path(out) / fmt::format("tile-{}-{}.bin", t.physical_tile(), hex(extent_of(t).load_base)))
                 .string());
    }
  } else {
    auto tiles = app.tiles();
    // When `all` is false, `tile` must hold a value, because it is dereferenced without a check.
    auto found = std::find_if(tiles.begin(), tiles.end(), [&](const TileView& t) { return t.physical_tile() == *tile; });
    // A tile number absent from the package is reported as an invalid-package error against the
    // package path.
    if (found == tiles.end()) fail(path, PackageError::invalid(fmt::format("unknown tile {}", *tile)));
    one(*found, out);
  }
  // Every image appears, or none does.
  outputs.commit();
  // Printed only after the commit, so no line claims a file that was then rolled back.
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  return 0;
}

// The report is built from the runtime output at clock_hz, serialized into memory, and only then
// written. A failure at either step leaves `out` untouched.
int cmd_profile(const std::string& path, const std::string& runtime_output, std::uint64_t clock_hz,
                const std::string& out) {
  auto package = open_valid_package(path);
  MappedFile output = map_file(runtime_output);
  auto report = package->view.profile_report(output.bytes(), clock_hz);
  if (!report) fail(runtime_output, report.error());
  std::vector<std::uint8_t> bytes;
  if (auto written = report->write(bytes); !written) fail(out, written.error());
  write_file(out, bytes);
  // Counts samples over all tiles for the closing line.
  std::size_t samples = 0;
  for (const TileProfile& t : report->tiles) samples += t.samples.size();
  fmt::print("{}: {} tiles, {} samples at {} Hz\n", out, report->tiles.size(), samples, clock_hz);
  return 0;
}

// Seeded with a fixed value, so the same arguments always yield byte-identical files. A steps
// value of 0 is allowed, but tiles must be at least 1.
int cmd_example(const std::string& dir, std::uint32_t tiles, std::uint32_t steps) {
  if (tiles == 0) fail(kIoError, "--tiles", "must be at least 1");
  std::mt19937 random(21);
  Application app;
  app.compiler_version = "vorn-package example";
  const std::uint32_t logits_bytes = 64;
  // Holds one u32 counter per step plus a starting one per tile. Two tiles with three steps give 8
  // counters, or 32 bytes.
  Binding cycles{.name = "profile.cycles", .dtype = "u32", .shape = {tiles * (steps + 1)}};
  // The runtime output starts with 64 random logits bytes. Each tile's counters are appended after
  // them in tile order.
  std::vector<std::uint8_t> runtime_output(logits_bytes);
  for (std::uint8_t& b : runtime_output) b = static_cast<std::uint8_t>(random());
  const char* kernels[] = {"gemm_f32_accumulate", "softmax_f32", "layernorm_f16", "exchange_send", "barrier"};
  for (std::uint32_t t = 0; t < tiles; ++t) {
    std::vector<std::uint8_t> code(4096);
    for (std::uint8_t& b : code) b = static_cast<std::uint8_t>(random());
    app.tiles.push_back(TileImage{.physical_tile = t,
                                  .entry_point = 0x4c000,
                                  .command_address = 0x4d000,
                                  .diagnostic_address = 0x4d100,
                                  .segments = {Segment{0x4c000, 4096, code, 5}, Segment{0x4e000, 0x2000, {1, 2, 3, 4}, 6}}});
    TileProfilePlan plan{.physical_tile = t};
    // One tile's counter starts just below 2^32 and wraps during the run.
    std::uint32_t cycle = t == 1 ? 0xffffff00u : static_cast<std::uint32_t>(random() % 100000);
    std::vector<std::uint32_t> counters{cycle};
    for (std::uint32_t i = 0; i < steps; ++i) {
      auto kind = static_cast<ProfileStepKind>(random() % 4);
      // phase and epoch group every 2 and 4 steps, and operation names group every 3: step 4 is
      // phase 2, epoch 1, "layer1.op1".
      ProfileStep step{.local_index = i,
                       .phase = i / 2,
                       .epoch = i / 4,
                       .operation = fmt::format("layer{}.op{}", i / 3, i % 3),
                       .kind = kind,
                       .kernel = kernels[random() % 5],
                       .metadata = {{"reason", "OperatorKernel"}},
                       .exchange_event_cycles = kind == ProfileStepKind::Exchange ? 40u : 0u};
      // Each duration falls between 200 and 5199 cycles.
      std::uint32_t duration = 200 + random() % 5000;
      if (kind == ProfileStepKind::Exchange) {
        // The send runs from cycle 10 to half the step, and the partner is busy from there until
        // 10 cycles before its end.
        step.exchange_activities = {{ProfileExchangeActivityKind::Send, 10, duration / 2},
                                    {ProfileExchangeActivityKind::PartnerBusy, duration / 2, duration - 10}};
      }
      plan.steps.push_back(std::move(step));
      // cycle is 32-bit, so this addition wraps modulo 2^32, as on the device counter.
      cycle += duration;
      counters.push_back(cycle);
    }
    app.profile_tiles.push_back(std::move(plan));
    // Tile t's counters occupy a contiguous block of the cycles output. With steps = 3, tile 1
    // sits at offset 16 with length 16.
    cycles.slices.push_back(RegionSlice{t, 0x4d200, std::uint64_t{t} * 4 * (steps + 1), 4ull * (steps + 1)});
    for (std::uint32_t c : counters) {
      // Bytes are stored lowest first (little-endian).
      for (int shift = 0; shift < 32; shift += 8) runtime_output.push_back(static_cast<std::uint8_t>(c >> shift));
    }
  }
  app.inputs = {Binding{.name = "tokens", .dtype = "u32", .shape = {16}, .slices = {{0, 0x4f000, 0, 64}}}};
  app.outputs = {Binding{.name = "logits", .dtype = "u8", .shape = {logits_bytes}, .slices = {{0, 0x4f100, 0, logits_bytes}}},
                 std::move(cycles)};
  app.weights = {Binding{.name = "embedding", .dtype = "f16", .shape = {64, 8}, .slices = {{0, 0x50000, 0, 1024}}}};
  app.host_exchange = HostExchange{
      .startup_mark = 1,
      .command_page = 0,
      .command_offset = 0,
      .pages = {{0, 4096}, {1, (8192 + 4ull * tiles * (steps + 1) + 4095) / 4096 * 4096}},
      .attach_order = {0, 1},
      .calls = {HostCall{.name = "infer", .command = 2, .phases = 2,
                         .inputs = {{1, 0, 0, 64}},
                         .outputs = {{1, 4096, 0, logits_bytes}, {1, 8192, logits_bytes, 4ull * tiles * (steps + 1)}},
                         .invocations = 1, .input_batch_ends = {1}, .output_batch_ends = {1, 2}}}};
  app.entry_points = {EntryPoint{"main", 1, 0}};
  app.device_config_writes = {{0x4018, 0xc000000d}, {0x401c, 1}};
  app.debug_symbols = {{"_start", 0x4c000}, {"main_loop", 0x4c200}};
  // The 0xFFFFFFFF tile appears in inspect's text output as "device".
  app.debug_regions = {{0xFFFFFFFFu, 0x4c000, 0x1000, "code"}, {0, 0x4e000, 0x2000, "data"}};

  std::error_code ec;
  // The directory is created first, so both files can be put beside each other in it.
  std::filesystem::create_directories(dir, ec);
  if (ec) fail(kIoError, dir, ec.message());
  std::vector<std::uint8_t> bytes;
  if (auto written = app.write(bytes); !written) fail("example", written.error());
  const std::string package = (std::filesystem::path(dir) / "app.vpkg").string();
  const std::string output = (std::filesystem::path(dir) / "runtime_output.bin").string();
  // The package and its runtime output appear together or not at all.
  OutputSet files;
  files.add(package).write(bytes);
  files.add(output).write(runtime_output);
  files.commit();
  // Printed only after both files are in place.
  fmt::print("{}: {} tiles, {} profiled steps per tile ({} bytes)\n{}: runtime output of the run ({} bytes)\n", package,
             tiles, steps, bytes.size(), output, runtime_output.size());
  return 0;
}

}  // namespace cli
