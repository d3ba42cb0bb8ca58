// Known-good inputs that the tests edit into faulty ones.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <vorn_package/vorn_package.hpp>

#include "package/writer.hpp"
#include "report/writer.hpp"

namespace fixtures {

using namespace vorn_package;

// A built message as the bytes of a file.
inline std::vector<std::uint8_t> flat(capnp::MessageBuilder& message) {
  // The flat array is the segment table followed by every segment, in words; copying its bytes
  // gives exactly what the readers accept as a file.
  kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

// The bytes of a package or report as the writer lays them out, without the
// validation write() does first: for records that break the rules.
inline std::vector<std::uint8_t> unvalidated(const Application& app) {
  // Builds the package straight from the records, so even records that break the rules come out as
  // bytes the readers can then be tested on.
  capnp::MallocMessageBuilder message;
  detail::build_package(message, app);
  return flat(message);
}
// The report counterpart, laid out by the report writer instead of the package writer.
inline std::vector<std::uint8_t> unvalidated(const ProfileReport& report) {
  capnp::MallocMessageBuilder message;
  detail::build_report(message, report);
  return flat(message);
}

// One tile with one 4-byte segment: the smallest valid package.
inline Application sample() {
  Application app;
  // The entry point and the segment start at 0x4c000, the tile memory base that the hostile test
  // writes into its headers; the command and diagnostic addresses lie 0x100 and 0x200 above it.
  app.tiles.push_back(TileImage{.physical_tile = 0,
                                .entry_point = 0x4c000,
                                .command_address = 0x4c100,
                                .diagnostic_address = 0x4c200,
                                .segments = {Segment{.address = 0x4c000, .memory_size = 8, .data = {1, 2, 3, 4}, .flags = 5}}});
  return app;
}

// A valid application that sets every field of every record, with values at
// their extremes, multi-byte texts, and empty texts and lists in places.
inline Application rich() {
  Application app;
  app.compiler_version = "vornc 2.0 \xce\xbb\xe2\x86\x92\xf0\x9f\x9a\x80";  // λ→🚀
  // The segments touch end to end: 0x4c000 + 0x10 = 0x4c010, where the empty segment sits, and
  // 0xe7ff0 + 0x10 = 0xe8000, which is 0x4c000 + 0x9c000, the last byte past tile memory.
  app.tiles = {
      TileImage{.physical_tile = 0xFFFFFFFE,
                .entry_point = 0xFFFFFFFF,
                .command_address = 0x4c100,
                .diagnostic_address = 0,
                .segments = {Segment{.address = 0x4c000, .memory_size = 0x10, .data = {0xff, 0, 0x80}, .flags = 0xFFFFFFFF},
                             Segment{.address = 0x4c010, .memory_size = 0, .data = {}, .flags = 0},
                             Segment{.address = 0xe7ff0, .memory_size = 0x10, .data = std::vector<std::uint8_t>(16, 0xab), .flags = 1}}},
      TileImage{.physical_tile = 3, .entry_point = 1, .command_address = 2, .diagnostic_address = 3, .segments = {}},
  };
  // One slice spans the whole tile memory, 0x4c000 + 0x9c000, at the largest file offset.
  app.inputs = {Binding{.name = "in", .dtype = "f32", .shape = {1, 0xFFFFFFFF},
                        .slices = {RegionSlice{.tile = 3, .tile_address = 0x4c000, .file_offset = UINT64_MAX, .size = 0x9c000}}}};
  // The second output ends exactly at tile memory's end twice: a size-0 slice at 0xe8000, and
  // 0x4c005 + 0x9bffb = 0xe8000.
  app.outputs = {Binding{.name = "out", .dtype = "", .shape = {}, .slices = {}},
                 Binding{.name = "\xc3\xa9t\xc3\xa9", .dtype = "u8", .shape = {7},
                         .slices = {RegionSlice{.tile = 0xFFFFFFFE, .tile_address = 0xe8000, .file_offset = 0, .size = 0},
                                    RegionSlice{.tile = 3, .tile_address = 0x4c005, .file_offset = 5, .size = 0x9bffb}}}};
  app.weights = {Binding{.name = "w", .dtype = "bf16", .shape = {2, 2}, .slices = {}}};
  // A command offset of 4092 leaves 4 bytes of the 4096-byte page 7; the attach order repeats page
  // 7, and the first call's input ends at page offset UINT64_MAX - 1 + 1.
  app.host_exchange = HostExchange{
      .startup_mark = 0xFFFFFFFF,
      .command_page = 7,
      .command_offset = 4092,
      .pages = {HostPage{.index = 7, .size = 4096}, HostPage{.index = 0xFFFFFFFF, .size = UINT64_MAX}},
      .attach_order = {0xFFFFFFFF, 7, 7},
      .calls = {HostCall{.name = "",
                         .command = 0xFFFFFFFF,
                         .phases = 3,
                         .inputs = {HostSlice{.page = 0xFFFFFFFF, .page_offset = UINT64_MAX - 1, .file_offset = UINT64_MAX, .size = 1}},
                         .outputs = {},
                         .invocations = 0xFFFFFFFF,
                         .input_batch_ends = {1},
                         .output_batch_ends = {}},
                HostCall{.name = "second",
                         .command = 0,
                         .phases = 0,
                         .inputs = {},
                         .outputs = {HostSlice{.page = 7, .page_offset = 0, .file_offset = 9, .size = 4096},
                                     HostSlice{.page = 7, .page_offset = 8, .file_offset = 0, .size = 8}},
                         .invocations = 1,
                         .input_batch_ends = {},
                         .output_batch_ends = {1, 2}}}};
  app.entry_points = {EntryPoint{.name = "main", .command = 0xFFFFFFFF, .external_syncs = 2},
                      EntryPoint{.name = "", .command = 0, .external_syncs = 0}};
  // Offset 0xFFFFFFFC is the last 4-byte-aligned offset below 2^32.
  app.device_config_writes = {DeviceConfigWrite{.offset = 0, .value = 0xFFFFFFFF},
                              DeviceConfigWrite{.offset = 0xFFFFFFFC, .value = 0}};
  // One plan with no steps, and one whose steps mix full and mostly default fields.
  app.profile_tiles = {
      TileProfilePlan{.physical_tile = 3, .steps = {}},
      TileProfilePlan{
          .physical_tile = 0xFFFFFFFE,
          .steps = {ProfileStep{.local_index = 0, .phase = 0xFFFFFFFF, .epoch = 0xFFFFFFFF, .operation = "op \xe2\x88\x91",
                                .kind = ProfileStepKind::Idle, .kernel = "",
                                .metadata = {ProfileMetadata{"k", "v"}, ProfileMetadata{"", ""}},
                                .exchange_activities = {{ProfileExchangeActivityKind::PartnerBusy, 0xFFFFFFFF, 0},
                                                        {ProfileExchangeActivityKind::Send, 1, 2}},
                                .exchange_event_cycles = 0xFFFFFFFF},
                    ProfileStep{.local_index = 1, .kind = ProfileStepKind::Synchronization, .kernel = "k"}}}};
  app.debug_symbols = {DebugSymbol{.name = "sym", .address = 0xFFFFFFFF}};
  // One region covers addresses 0 to 0xFFFFFFFF on the largest tile number.
  app.debug_regions = {DebugRegion{.physical_tile = 0xFFFFFFFF, .address = 0, .size = 0xFFFFFFFF, .name = "all"},
                       DebugRegion{.physical_tile = 3, .address = 0x10, .size = 1, .name = "r"}};
  return app;
}

// Makes the first pointer of every element of `list` (a struct list read
// from the single-segment message `words`) point where element 0's does:
// one object shared by all elements, which no writer produces and a naive
// reader copies once per reference.
template <class ListReader>
void share_first_pointer(kj::Array<capnp::word>& words, const ListReader& list) {
  // A struct's pointer section follows its data section, so the data's end is the element's first
  // pointer word; the result is that word's index in `words`.
  auto position = [&](unsigned i) {  // the word after the element's data section
    auto data = capnp::AnyStruct::Reader(list[i]).getDataSection();
    return static_cast<std::int64_t>(reinterpret_cast<const capnp::word*>(data.end()) - words.begin());
  };
  // The edits go straight into the message words, which `list` still reads from.
  auto* raw = reinterpret_cast<std::uint64_t*>(words.begin());
  const std::int64_t first = position(0);
  // A struct or list pointer keeps its kind in bits 0-1 and a signed word offset in bits 2-31,
  // counted from the word after the pointer: a pointer at word 10 with offset 3 targets word 14.
  const std::int64_t target = first + 1 + (static_cast<std::int32_t>(raw[first]) >> 2);
  for (unsigned i = 1; i < list.size(); ++i) {
    const std::int64_t at = position(i);
    // Each copy must reach the same target from its own position: target 14 seen from a pointer at
    // word 20 gives offset 14 - 20 - 1 = -7.
    const std::int64_t offset = target - at - 1;
    // Keeps the upper 32 bits, which describe the pointed-to object, and the kind bits, and
    // replaces only the offset.
    raw[at] = (raw[first] & 0xFFFFFFFF00000003ull) | static_cast<std::uint32_t>(offset << 2);
  }
}

// The rule every view is held to: for any bytes, Application::read and
// PackageView::open -> validate() -> to_application() give equal applications
// or equal errors; likewise for reports.
inline std::expected<Application, PackageError> read_through_view(std::span<const std::uint8_t> bytes) {
  // The steps run in the order a caller of the view would use: structure first, then the rules,
  // then the copy into records.
  auto view = PackageView::open(bytes);
  if (!view) return std::unexpected(view.error());
  if (auto valid = view->validate(); !valid) return std::unexpected(valid.error());
  return view->to_application();
}

// Reports have no separate validate step here; to_report alone must reject what
// ProfileReport::read rejects.
inline std::expected<ProfileReport, PackageError> report_through_view(std::span<const std::uint8_t> bytes) {
  auto view = ProfileReportView::open(bytes);
  if (!view) return std::unexpected(view.error());
  return view->to_report();
}

template <class T>
::testing::AssertionResult same_outcome(const std::expected<T, PackageError>& owned,
                                        const std::expected<T, PackageError>& viewed) {
  // Only one side failed: the message shows the error of the side that did.
  if (owned.has_value() != viewed.has_value()) {
    return ::testing::AssertionFailure() << "owned reader " << (owned ? "succeeded" : "failed") << ", view "
                                         << (viewed ? "succeeded" : "failed") << ": "
                                         << (owned ? viewed.error() : owned.error());
  }
  // Both succeeded: the records must be equal.
  if (owned && !(*owned == *viewed)) return ::testing::AssertionFailure() << "the records differ";
  // Both failed: the errors must be equal too, not just the failure.
  if (!owned && !(owned.error() == viewed.error())) {
    return ::testing::AssertionFailure() << "errors differ: " << owned.error() << " and " << viewed.error();
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult view_agrees(std::span<const std::uint8_t> bytes) {
  return same_outcome(Application::read(bytes), read_through_view(bytes));
}

inline ::testing::AssertionResult report_view_agrees(std::span<const std::uint8_t> bytes) {
  return same_outcome(ProfileReport::read(bytes), report_through_view(bytes));
}

// Captures the events of the library while alive.
class EventLog {
 public:
  // Owned copies of an event, so records stay readable after the sink has returned.
  struct Record {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // values as text
  };

  // The sink captures this, which is why copying is deleted and why the destructor removes the
  // sink before the log goes away.
  explicit EventLog(log::Level min_level = log::Level::Trace) {
    log::set_sink(
        [this](const log::Event& e) {
          Record r{e.level, std::string(e.target), std::string(e.message), {}};
          for (const log::Field& f : e.fields) {
            // Numbers become decimal text; every other value is a string_view copied as it stands.
            std::string value = std::holds_alternative<std::uint64_t>(f.value)
                                    ? std::to_string(std::get<std::uint64_t>(f.value))
                                    : std::string(std::get<std::string_view>(f.value));
            r.fields.emplace_back(std::string(f.name), value);
          }
          // The mutex keeps pushes from the sink and copies taken by records() from overlapping.
          std::lock_guard lock(mutex_);
          records_.push_back(std::move(r));
        },
        min_level);
  }
  ~EventLog() { log::set_sink(nullptr); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Returns a copy made under the lock, so callers never hold references into records_.
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Record& r : records()) out.push_back(r.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace fixtures
