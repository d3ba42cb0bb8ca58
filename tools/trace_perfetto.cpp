// The trace in Perfetto's native protobuf format, written as its own
// producers write it:
//
//  - one packet sequence per tile. Its first packet clears the sequence's
//    incremental state and sets it up: a clock of the sequence's own (id 64)
//    that is incremental, so each packet carries the nanoseconds since the
//    previous one; that clock as the default of the sequence's packets; and
//    the tile's track as the default track of its events;
//  - names, categories, annotation names and repeated annotation values are
//    interned per sequence: sent once, in the packet that first uses them,
//    and referred to by small ids afterwards; every packet that relies on
//    the sequence's state says so;
//  - tracks: a device track with one track per tile beneath it, grouped by
//    64 when there are more, in tile-number order (explicit ranks), on a
//    sequence of their own before the events.
//
// Packets are encoded with the protobuf library's wire-format writers, field
// numbers taken from the generated classes of perfetto_trace.proto, and
// streamed to the sink as they are made; memory does not grow with the trace.

#include <algorithm>
#include <cstring>
#include <deque>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "perfetto_trace.pb.h"
#include "trace.hpp"

namespace cli {
namespace {

namespace pb = perfetto::protos;
using google::protobuf::io::CodedOutputStream;

// The sequence-scoped clock of each tile's sequence, and the builtin clock
// it is tied to (BOOTTIME, Perfetto's default trace clock).
constexpr std::uint32_t kTileClock = 64;
constexpr std::uint32_t kBootTime = 6;

// More tiles than this are grouped into folding tracks of this many.
constexpr std::size_t kTilesPerGroup = 64;

// Track uuids: any unique non-zero numbers.
constexpr std::uint64_t kDeviceTrack = 1;
std::uint64_t group_track(std::size_t group) { return 2 + group; }
std::uint64_t tile_track(std::size_t index) { return std::uint64_t{1} << 32 | index; }

// The sequence of the track descriptors, and of each tile's events.
constexpr std::uint32_t kDescriptorSequence = 1;
std::uint32_t tile_sequence(std::size_t index) { return static_cast<std::uint32_t>(2 + index); }

enum class WireType : std::uint32_t { Varint = 0, LengthDelimited = 2 };
// The longest a varint of 64 bits is on the wire.
constexpr std::size_t kMaxVarintBytes = 10;

// A message's fields as they are appended, encoded with the library's
// wire-format writers into a buffer that is reused from message to message.
class Fields {
 public:
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  std::string_view bytes() const { return {buffer_.data(), size_}; }

  void varint(int field, std::uint64_t value) {
    std::uint8_t* p = room(2 * kMaxVarintBytes);
    p = CodedOutputStream::WriteVarint32ToArray(tag(field, WireType::Varint), p);
    p = CodedOutputStream::WriteVarint64ToArray(value, p);
    advance(p);
  }
  void bytes(int field, std::string_view value) {
    std::uint8_t* p = room(2 * kMaxVarintBytes + value.size());
    p = CodedOutputStream::WriteVarint32ToArray(tag(field, WireType::LengthDelimited), p);
    p = CodedOutputStream::WriteVarint32ToArray(static_cast<std::uint32_t>(value.size()), p);
    p = CodedOutputStream::WriteRawToArray(value.data(), static_cast<int>(value.size()), p);
    advance(p);
  }
  void message(int field, const Fields& m) { bytes(field, m.bytes()); }

 private:
  static std::uint32_t tag(int field, WireType type) {
    return static_cast<std::uint32_t>(field) << 3 | static_cast<std::uint32_t>(type);
  }
  std::uint8_t* room(std::size_t n) {
    if (buffer_.size() - size_ < n) buffer_.resize(std::max(2 * buffer_.size(), size_ + n + 256));
    return reinterpret_cast<std::uint8_t*>(buffer_.data()) + size_;
  }
  void advance(std::uint8_t* end) { size_ = static_cast<std::size_t>(end - reinterpret_cast<std::uint8_t*>(buffer_.data())); }

  std::string buffer_;
  std::size_t size_ = 0;
};

// The names of the annotations every step carries, in the order of the
// JSON trace's args.
enum Annotation : std::size_t {
  kOperation,
  kKernel,
  kLocalIndex,
  kPhase,
  kEpoch,
  kExchangeEventCycles,
  kStartCycle,
  kEndCycle,
  kCycles,
  kAnnotationCount
};
constexpr std::string_view kAnnotationNames[kAnnotationCount] = {
    "operation", "kernel", "local_index", "phase", "epoch", "exchange_event_cycles", "start_cycle", "end_cycle", "cycles"};

// Every interned entry type keeps its id in the same field.
constexpr int kIidField = pb::EventName::kIidFieldNumber;
static_assert(pb::EventCategory::kIidFieldNumber == kIidField && pb::DebugAnnotationName::kIidFieldNumber == kIidField &&
              pb::InternedString::kIidFieldNumber == kIidField);

// One table of interned strings of a sequence. Keys are views into the
// report or into this program's constants, which outlive the table.
class Table {
 public:
  explicit Table(int field) : field_(field) {}
  void clear() {
    ids_.clear();
    next_ = 1;
  }
  // The string's iid; a new one is added to `interned`, the InternedData of
  // the packet that first uses it. `entry` scratches the entry message.
  std::uint64_t iid(std::string_view s, Fields& interned, Fields& entry, int string_field) {
    auto [it, added] = ids_.try_emplace(s, next_);
    if (added) {
      ++next_;
      entry.clear();
      entry.varint(kIidField, it->second);
      entry.bytes(string_field, s);
      interned.message(field_, entry);
    }
    return it->second;
  }

 private:
  int field_;
  std::unordered_map<std::string_view, std::uint64_t> ids_;
  std::uint64_t next_ = 1;
};

class PerfettoWriter {
 public:
  PerfettoWriter(const TraceSource& source, ByteSink& out) : source_(source), out_(out) {}

  std::size_t write() {
    write_tracks();
    std::size_t index = 0;
    for (TileProfileView tile : source_.report.tiles()) {
      if (source_.tiles.contains(tile.physical_tile())) write_tile(tile, index);
      ++index;
    }
    flush();
    return slices_;
  }

 private:
  // The device track, the groups and the tiles' tracks, ranked in
  // tile-number order.
  void write_tracks() {
    std::vector<std::pair<std::uint32_t, std::size_t>> tiles;  // physical tile, index in the report
    std::size_t index = 0;
    for (TileProfileView tile : source_.report.tiles()) {
      if (source_.tiles.contains(tile.physical_tile())) tiles.emplace_back(tile.physical_tile(), index);
      ++index;
    }
    std::stable_sort(tiles.begin(), tiles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const bool grouped = tiles.size() > kTilesPerGroup;
    track(kDeviceTrack, 0, "vorn21 device",
          fmt::format("{} tiles, counters at {} Hz", tiles.size(), source_.report.clock_hz()), -1);
    for (std::size_t rank = 0; rank < tiles.size(); ++rank) {
      std::uint64_t parent = kDeviceTrack;
      if (grouped) {
        const std::size_t group = rank / kTilesPerGroup;
        parent = group_track(group);
        if (rank % kTilesPerGroup == 0) {
          const std::size_t last = std::min(tiles.size(), rank + kTilesPerGroup) - 1;
          track(parent, kDeviceTrack, fmt::format("tiles {}\u2013{}", tiles[rank].first, tiles[last].first), {},
                static_cast<std::int32_t>(group));
        }
      }
      track(tile_track(tiles[rank].second), parent, fmt::format("tile {}", tiles[rank].first), {},
            static_cast<std::int32_t>(grouped ? rank % kTilesPerGroup : rank));
    }
  }

  // A track descriptor on the descriptor sequence; rank -1: none.
  void track(std::uint64_t uuid, std::uint64_t parent, const std::string& name, const std::string& description,
             std::int32_t rank) {
    message_.clear();
    message_.varint(pb::TrackDescriptor::kUuidFieldNumber, uuid);
    if (parent != 0) message_.varint(pb::TrackDescriptor::kParentUuidFieldNumber, parent);
    message_.bytes(pb::TrackDescriptor::kNameFieldNumber, name);
    if (!description.empty()) message_.bytes(pb::TrackDescriptor::kDescriptionFieldNumber, description);
    message_.varint(pb::TrackDescriptor::kChildOrderingFieldNumber, pb::TrackDescriptor::EXPLICIT);
    if (rank >= 0) {
      message_.varint(pb::TrackDescriptor::kSiblingOrderRankFieldNumber, static_cast<std::uint64_t>(rank));
    }
    packet_.clear();
    packet_.varint(pb::TracePacket::kTrustedPacketSequenceIdFieldNumber, kDescriptorSequence);
    packet_.message(pb::TracePacket::kTrackDescriptorFieldNumber, message_);
    emit_packet();
  }

  void write_tile(const TileProfileView& tile, std::size_t index) {
    sequence_ = tile_sequence(index);
    for (Table* t : {&names_, &categories_, &annotation_names_, &values_}) t->clear();
    metadata_names_.clear();
    metadata_texts_.clear();
    begin_sequence(tile_track(index));
    last_ns_ = 0;
    const std::uint64_t clock_hz = source_.report.clock_hz();
    for_each_step(tile, [&](const TimedSample& t, std::span<const ActivitySlice> activities) {
      const ProfileStepView step = t.sample.step();
      event_.clear();
      begin_event(slice_name(step), to_string(step.kind()));
      if (step.operation().empty()) string_annotation(kOperation, step.operation());
      string_annotation(kKernel, step.kernel());
      number_annotation(kLocalIndex, step.local_index());
      number_annotation(kPhase, step.phase());
      number_annotation(kEpoch, step.epoch());
      number_annotation(kExchangeEventCycles, step.exchange_event_cycles());
      number_annotation(kStartCycle, t.sample.start_cycle());
      number_annotation(kEndCycle, t.sample.end_cycle());
      number_annotation(kCycles, t.end - t.start);
      for (ProfileMetadataView m : step.metadata()) {
        annotation_.clear();
        annotation_.varint(pb::DebugAnnotation::kNameIidFieldNumber, metadata_name(m.name()));
        annotation_.varint(pb::DebugAnnotation::kStringValueIidFieldNumber, value_iid(m.value()));
        event_.message(pb::TrackEvent::kDebugAnnotationsFieldNumber, annotation_);
      }
      event_packet(cycles_to_ns(t.start, clock_hz));
      for (const ActivitySlice& a : activities) {
        event_.clear();
        begin_event(to_string(a.activity.kind()), "exchange");
        number_annotation(kStartCycle, a.activity.start_cycle());
        number_annotation(kEndCycle, a.activity.end_cycle());
        event_packet(cycles_to_ns(t.start + a.begin, clock_hz));
        end_event(cycles_to_ns(t.start + a.end, clock_hz));
        ++slices_;
      }
      end_event(cycles_to_ns(t.end, clock_hz));
      ++slices_;
    });
  }

  // The first packet of a tile's sequence: clears the incremental state and
  // sets up the clock and the defaults.
  void begin_sequence(std::uint64_t track_uuid) {
    packet_.clear();
    packet_.varint(pb::TracePacket::kTrustedPacketSequenceIdFieldNumber, sequence_);
    packet_.varint(pb::TracePacket::kSequenceFlagsFieldNumber, pb::TracePacket::SEQ_INCREMENTAL_STATE_CLEARED);
    entry_.clear();
    entry_.varint(pb::TrackEventDefaults::kTrackUuidFieldNumber, track_uuid);
    message_.clear();
    message_.varint(pb::TracePacketDefaults::kTimestampClockIdFieldNumber, kTileClock);
    message_.message(pb::TracePacketDefaults::kTrackEventDefaultsFieldNumber, entry_);
    packet_.message(pb::TracePacket::kTracePacketDefaultsFieldNumber, message_);
    // Both clocks read 0 at the tile's first sample.
    message_.clear();
    for (std::uint32_t clock : {kTileClock, kBootTime}) {
      entry_.clear();
      entry_.varint(pb::ClockSnapshot::Clock::kClockIdFieldNumber, clock);
      entry_.varint(pb::ClockSnapshot::Clock::kTimestampFieldNumber, 0);
      if (clock == kTileClock) {
        entry_.varint(pb::ClockSnapshot::Clock::kIsIncrementalFieldNumber, 1);
        entry_.varint(pb::ClockSnapshot::Clock::kUnitMultiplierNsFieldNumber, 1);
      }
      message_.message(pb::ClockSnapshot::kClocksFieldNumber, entry_);
    }
    packet_.message(pb::TracePacket::kClockSnapshotFieldNumber, message_);
    emit_packet();
  }

  void begin_event(std::string_view name, std::string_view category) {
    event_.varint(pb::TrackEvent::kTypeFieldNumber, pb::TrackEvent::TYPE_SLICE_BEGIN);
    event_.varint(pb::TrackEvent::kNameIidFieldNumber, names_.iid(name, interned_, entry_, pb::EventName::kNameFieldNumber));
    event_.varint(pb::TrackEvent::kCategoryIidsFieldNumber,
                  categories_.iid(category, interned_, entry_, pb::EventCategory::kNameFieldNumber));
  }

  void end_event(std::uint64_t ns) {
    event_.clear();
    event_.varint(pb::TrackEvent::kTypeFieldNumber, pb::TrackEvent::TYPE_SLICE_END);
    event_packet(ns);
  }

  std::uint64_t annotation_name(Annotation a) {
    return annotation_names_.iid(kAnnotationNames[a], interned_, entry_, pb::DebugAnnotationName::kNameFieldNumber);
  }
  std::uint64_t metadata_name(std::string_view name) {
    auto [it, added] = metadata_names_.try_emplace(name, 0);
    if (added) {
      // "meta.NAME", as the JSON trace names it; kept for the table's keys.
      const std::string& full = metadata_texts_.emplace_back(fmt::format("meta.{}", name));
      it->second = annotation_names_.iid(full, interned_, entry_, pb::DebugAnnotationName::kNameFieldNumber);
    }
    return it->second;
  }
  std::uint64_t value_iid(std::string_view value) {
    return values_.iid(value, interned_, entry_, pb::InternedString::kStrFieldNumber);
  }

  void number_annotation(Annotation a, std::uint64_t value) {
    annotation_.clear();
    annotation_.varint(pb::DebugAnnotation::kNameIidFieldNumber, annotation_name(a));
    annotation_.varint(pb::DebugAnnotation::kUintValueFieldNumber, value);
    event_.message(pb::TrackEvent::kDebugAnnotationsFieldNumber, annotation_);
  }
  void string_annotation(Annotation a, std::string_view value) {
    annotation_.clear();
    annotation_.varint(pb::DebugAnnotation::kNameIidFieldNumber, annotation_name(a));
    annotation_.varint(pb::DebugAnnotation::kStringValueIidFieldNumber, value_iid(value));
    event_.message(pb::TrackEvent::kDebugAnnotationsFieldNumber, annotation_);
  }

  // A packet of the tile's sequence with the event made in event_, at `ns`
  // on the tile's time line, and what it interned.
  void event_packet(std::uint64_t ns) {
    packet_.clear();
    packet_.varint(pb::TracePacket::kTrustedPacketSequenceIdFieldNumber, sequence_);
    packet_.varint(pb::TracePacket::kSequenceFlagsFieldNumber, pb::TracePacket::SEQ_NEEDS_INCREMENTAL_STATE);
    if (!interned_.empty()) {
      packet_.message(pb::TracePacket::kInternedDataFieldNumber, interned_);
      interned_.clear();
    }
    packet_.message(pb::TracePacket::kTrackEventFieldNumber, event_);
    packet_.varint(pb::TracePacket::kTimestampFieldNumber, ns - last_ns_);
    last_ns_ = ns;
    emit_packet();
  }

  // packet_ as the next packet of the trace.
  void emit_packet() {
    trace_.message(pb::Trace::kPacketFieldNumber, packet_);
    if (trace_.bytes().size() >= (std::size_t{1} << 18)) flush();
  }
  void flush() {
    out_.write(trace_.bytes());
    trace_.clear();
  }

  const TraceSource& source_;
  ByteSink& out_;
  Fields trace_, packet_, event_, annotation_, interned_, message_, entry_;
  Table names_{pb::InternedData::kEventNamesFieldNumber};
  Table categories_{pb::InternedData::kEventCategoriesFieldNumber};
  Table annotation_names_{pb::InternedData::kDebugAnnotationNamesFieldNumber};
  Table values_{pb::InternedData::kDebugAnnotationStringValuesFieldNumber};
  std::unordered_map<std::string_view, std::uint64_t> metadata_names_;
  std::deque<std::string> metadata_texts_;
  std::uint32_t sequence_ = 0;
  std::uint64_t last_ns_ = 0;
  std::size_t slices_ = 0;
};

}  // namespace

std::size_t write_perfetto_trace(const TraceSource& source, ByteSink& out) {
  return PerfettoWriter(source, out).write();
}

}  // namespace cli
