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
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <numeric>

#include <absl/container/flat_hash_map.h>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "perfetto_trace.pb.h"
#include "core/worker_reports.hpp"
#include "traces/trace.hpp"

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
std::uint64_t summary_track(std::size_t index) { return std::uint64_t{2} << 32 | index; }
// Ranks under the device track: the summaries first, then the tiles.
constexpr std::int32_t kSummaryTracks = 2;

// The sequence of the track descriptors, and of each tile's events.
constexpr std::uint32_t kDescriptorSequence = 1;
std::uint32_t tile_sequence(std::size_t index) { return static_cast<std::uint32_t>(2 + kSummaryTracks + index); }
std::uint32_t summary_sequence(std::size_t index) { return static_cast<std::uint32_t>(2 + index); }

enum class WireType : std::uint32_t { Varint = 0, LengthDelimited = 2 };
// The longest a varint of 64 bits is on the wire.
constexpr std::size_t kMaxVarintBytes = 10;

// Protobuf fields appended to one buffer with the library's wire-format
// writers. A nested message is written in place: open() leaves one byte for
// its length, which close() fills in, moving the message along in the rare
// case that its length needs more, so that no byte is copied from message to
// message.
class ProtoWriter {
 public:
  void clear() {
    size_ = 0;
    open_.clear();
  }
  bool empty() const { return size_ == 0; }
  std::string_view bytes() const { return {buffer_.data(), size_}; }

  void varint(int field, std::uint64_t value) {
    std::uint8_t* p = room(2 * kMaxVarintBytes);
    p = CodedOutputStream::WriteVarint32ToArray(tag(field, WireType::Varint), p);
    advance(CodedOutputStream::WriteVarint64ToArray(value, p));
  }
  void bytes(int field, std::string_view value) {
    std::uint8_t* p = room(2 * kMaxVarintBytes + value.size());
    p = CodedOutputStream::WriteVarint32ToArray(tag(field, WireType::LengthDelimited), p);
    p = CodedOutputStream::WriteVarint32ToArray(static_cast<std::uint32_t>(value.size()), p);
    advance(CodedOutputStream::WriteRawToArray(value.data(), static_cast<int>(value.size()), p));
  }
  // A nested message of two varint fields, its length known up front (an
  // annotation: its name's iid and its value): written in one go.
  void varint_pair(int field, int first, std::uint64_t a, int second, std::uint64_t b) {
    const std::uint32_t first_tag = tag(first, WireType::Varint), second_tag = tag(second, WireType::Varint);
    const auto length = static_cast<std::uint32_t>(
        CodedOutputStream::VarintSize32(first_tag) + CodedOutputStream::VarintSize64(a) +
        CodedOutputStream::VarintSize32(second_tag) + CodedOutputStream::VarintSize64(b));
    std::uint8_t* p = room(6 * kMaxVarintBytes);
    p = CodedOutputStream::WriteVarint32ToArray(tag(field, WireType::LengthDelimited), p);
    p = CodedOutputStream::WriteVarint32ToArray(length, p);
    p = CodedOutputStream::WriteVarint32ToArray(first_tag, p);
    p = CodedOutputStream::WriteVarint64ToArray(a, p);
    p = CodedOutputStream::WriteVarint32ToArray(second_tag, p);
    advance(CodedOutputStream::WriteVarint64ToArray(b, p));
  }
  void open(int field) {
    std::uint8_t* p = room(kMaxVarintBytes + 1);
    p = CodedOutputStream::WriteVarint32ToArray(tag(field, WireType::LengthDelimited), p);
    advance(p + 1);
    open_.push_back(size_);
  }
  void close() {
    const std::size_t start = open_.back();
    open_.pop_back();
    const auto length = static_cast<std::uint32_t>(size_ - start);
    const std::size_t extra = CodedOutputStream::VarintSize32(length) - 1;
    if (extra != 0) {
      room(extra);
      std::memmove(buffer_.data() + start + extra, buffer_.data() + start, length);
      size_ += extra;
    }
    CodedOutputStream::WriteVarint32ToArray(length, reinterpret_cast<std::uint8_t*>(buffer_.data()) + start - 1);
  }

 private:
  static std::uint32_t tag(int field, WireType type) {
    return static_cast<std::uint32_t>(field) << 3 | static_cast<std::uint32_t>(type);
  }
  [[gnu::always_inline]] std::uint8_t* room(std::size_t n) {
    if (buffer_.size() - size_ < n) [[unlikely]] grow(n);
    return reinterpret_cast<std::uint8_t*>(buffer_.data()) + size_;
  }
  [[gnu::noinline]] void grow(std::size_t n) { buffer_.resize(std::max(2 * buffer_.size(), size_ + n + 4096)); }
  void advance(std::uint8_t* end) { size_ = static_cast<std::size_t>(end - reinterpret_cast<std::uint8_t*>(buffer_.data())); }

  std::string buffer_;
  std::size_t size_ = 0;
  std::vector<std::size_t> open_;  // where the open messages' contents start
};

// The annotations every step carries, in the order of kStepArgs.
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
static_assert(kAnnotationCount == kStepArgs.size());

constexpr std::string_view kExchangeCategory = "exchange";

// Every interned entry type keeps its id in the same field.
constexpr int kIidField = pb::EventName::kIidFieldNumber;
static_assert(pb::EventCategory::kIidFieldNumber == kIidField && pb::DebugAnnotationName::kIidFieldNumber == kIidField &&
              pb::InternedString::kIidFieldNumber == kIidField);

// One table of interned strings of a sequence. Keys are views into the
// report or into this program's constants, which outlive the table. A tile
// names a few kernels and operations over and over, mostly of different
// lengths, and every sample holds its own copy of the text: the last string
// of each length is kept at hand and compared before anything is hashed.
class Table {
 public:
  Table(int field, int string_field) : field_(field), string_field_(string_field) {}
  void clear() {
    ids_.clear();
    recent_.fill({});
    next_ = 1;
  }
  // The string's iid; a new one is added to `interned`, the InternedData of
  // the packet that first uses it.
  std::uint64_t iid(std::string_view s, ProtoWriter& interned) {
    Recent& recent = recent_[s.size() % recent_.size()];
    if (recent.iid != 0 && recent.text == s) return recent.iid;
    recent = {s, looked_up(s, interned)};
    return recent.iid;
  }

 private:
  struct Recent {
    std::string_view text;
    std::uint64_t iid = 0;  // 0: none kept
  };

  std::uint64_t looked_up(std::string_view s, ProtoWriter& interned) {
    auto [it, added] = ids_.try_emplace(s, next_);
    if (added) {
      ++next_;
      interned.open(field_);
      interned.varint(kIidField, it->second);
      interned.bytes(string_field_, s);
      interned.close();
    }
    return it->second;
  }

  int field_, string_field_;
  absl::flat_hash_map<std::string_view, std::uint64_t> ids_;
  std::array<Recent, 64> recent_{};
  std::uint64_t next_ = 1;
};

// The iid of one of a few fixed strings, looked up once per sequence.
template <std::size_t N>
class Fixed {
 public:
  void clear() { ids_.fill(0); }
  std::uint64_t iid(std::size_t i, std::string_view s, Table& table, ProtoWriter& interned) {
    if (ids_[i] == 0) ids_[i] = table.iid(s, interned);
    return ids_[i];
  }

 private:
  std::array<std::uint64_t, N> ids_{};
};

class PerfettoWriter {
 public:
  PerfettoWriter(const TraceSource& source, ByteSink& sink) : source_(source), sink_(sink) {}

  std::size_t write() {
    std::vector<SummaryTrack> made;
    const std::vector<SummaryTrack>& summaries = summaries_of(source_, made);
    write_tracks(summaries);
    for (std::size_t i = 0; i < summaries.size(); ++i) write_summary(summaries[i], i);
    flush();
    write_tiles();
    return slices_;
  }

 private:
  // Each tile is a sequence of its own, interning afresh: its bytes depend
  // on it alone. The library's threads encode tiles side by side, each
  // through its own reader of the report, and the tiles are written in the
  // report's order.
  void write_tiles() {
    std::vector<std::size_t> selected;  // indices in the report
    std::size_t index = 0;
    for (TileProfileView tile : source_.report.tiles()) {
      if (source_.tiles.contains(tile.physical_tile())) selected.push_back(index);
      ++index;
    }
    const unsigned workers = vorn_package::workers_for(selected.size());
    std::vector<StringSink> parts(workers);
    std::vector<std::unique_ptr<PerfettoWriter>> encoders;
    WorkerReports reports(source_.report, workers);
    for (unsigned w = 0; w < workers; ++w) encoders.push_back(std::make_unique<PerfettoWriter>(source_, parts[w]));
    vorn_package::run_in_order(
        source_.task, selected.size(),
        [&](std::size_t k, unsigned w) {
          encoders[w]->write_tile(reports[w].tiles()[selected[k]], selected[k]);
          encoders[w]->flush();
        },
        [&](std::size_t, unsigned w) {
          sink_.write(parts[w].text);
          parts[w].text.clear();
        });
    for (const auto& encoder : encoders) slices_ += encoder->slices_;
  }

  // The device track, the groups and the tiles' tracks, ranked in
  // tile-number order.
  void write_tracks(const std::vector<SummaryTrack>& summaries) {
    std::vector<std::pair<std::uint32_t, std::size_t>> tiles;  // physical tile, index in the report
    std::size_t index = 0;
    for (TileProfileView tile : source_.report.tiles()) {
      if (source_.tiles.contains(tile.physical_tile())) tiles.emplace_back(tile.physical_tile(), index);
      ++index;
    }
    std::stable_sort(tiles.begin(), tiles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const bool grouped = tiles.size() > kTilesPerGroup;
    track(kDeviceTrack, 0, std::string(kDeviceTrackName),
          fmt::format("{} tiles, counters at {} Hz", tiles.size(), source_.report.clock_hz()), -1, true);
    for (std::size_t i = 0; i < summaries.size(); ++i) {
      track(summary_track(i), kDeviceTrack, std::string(summaries[i].name), {}, static_cast<std::int32_t>(i), false);
    }
    for (std::size_t rank = 0; rank < tiles.size(); ++rank) {
      std::uint64_t parent = kDeviceTrack;
      if (grouped) {
        const std::size_t group = rank / kTilesPerGroup;
        parent = group_track(group);
        if (rank % kTilesPerGroup == 0) {
          const std::size_t last = std::min(tiles.size(), rank + kTilesPerGroup) - 1;
          track(parent, kDeviceTrack, fmt::format("tiles {}\u2013{}", tiles[rank].first, tiles[last].first), {},
                kSummaryTracks + static_cast<std::int32_t>(group), true);
        }
      }
      track(tile_track(tiles[rank].second), parent, fmt::format("tile {}", tiles[rank].first), {},
            static_cast<std::int32_t>(grouped ? rank % kTilesPerGroup : kSummaryTracks + rank), false);
    }
  }

  // A track descriptor on the descriptor sequence; rank -1: none. A parent
  // orders its children by their ranks.
  void track(std::uint64_t uuid, std::uint64_t parent, const std::string& name, const std::string& description,
             std::int32_t rank, bool parent_of_tracks) {
    out_.open(pb::Trace::kPacketFieldNumber);
    out_.varint(pb::TracePacket::kTrustedPacketSequenceIdFieldNumber, kDescriptorSequence);
    out_.open(pb::TracePacket::kTrackDescriptorFieldNumber);
    out_.varint(pb::TrackDescriptor::kUuidFieldNumber, uuid);
    if (parent != 0) out_.varint(pb::TrackDescriptor::kParentUuidFieldNumber, parent);
    out_.bytes(pb::TrackDescriptor::kNameFieldNumber, name);
    if (!description.empty()) out_.bytes(pb::TrackDescriptor::kDescriptionFieldNumber, description);
    if (parent_of_tracks) out_.varint(pb::TrackDescriptor::kChildOrderingFieldNumber, pb::TrackDescriptor::EXPLICIT);
    if (rank >= 0) out_.varint(pb::TrackDescriptor::kSiblingOrderRankFieldNumber, static_cast<std::uint64_t>(rank));
    out_.close();
    end_packet();
  }

  // A summary track's slices, on a sequence of its own: few, so their names
  // and annotation names are written out rather than interned.
  void write_summary(const SummaryTrack& track, std::size_t index) {
    sequence_ = summary_sequence(index);
    begin_sequence(summary_track(index));
    last_ns_ = 0;
    const std::uint64_t clock_hz = source_.report.clock_hz();
    for (const SummarySlice& slice : track.slices) {
      begin_event_packet();
      out_.varint(pb::TrackEvent::kTypeFieldNumber, pb::TrackEvent::TYPE_SLICE_BEGIN);
      out_.bytes(pb::TrackEvent::kNameFieldNumber, slice.name);
      out_.bytes(pb::TrackEvent::kCategoriesFieldNumber, "summary");
      const auto args = summary_args(slice.group);
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (!args[i]) continue;
        out_.open(pb::TrackEvent::kDebugAnnotationsFieldNumber);
        out_.bytes(pb::DebugAnnotation::kNameFieldNumber, kSummaryArgs[i]);
        out_.varint(pb::DebugAnnotation::kUintValueFieldNumber, *args[i]);
        out_.close();
      }
      end_event_packet(cycles_to_ns(slice.begin, clock_hz));
      slice_end(cycles_to_ns(slice.end, clock_hz));
    }
  }

  void write_tile(const TileProfileView& tile, std::size_t index) {
    sequence_ = tile_sequence(index);
    for (Table* t : {&names_, &categories_, &annotation_names_, &values_}) t->clear();
    fixed_names_.clear();
    kind_categories_.clear();
    activity_names_.clear();
    metadata_names_.clear();
    metadata_texts_.clear();
    begin_sequence(tile_track(index));
    last_ns_ = 0;
    const std::uint64_t clock_hz = source_.report.clock_hz();
    for_each_step(tile, source_.supersteps, [&](const TimedSample& t, const ProfileStepView& step,
                                                std::span<const ActivitySlice> activities) {
      const std::string_view operation = step.operation(), kernel = step.kernel();
      const auto kind = static_cast<std::size_t>(step.kind());
      begin_event(names_.iid(slice_name(operation, kernel), interned_),
                  kind_categories_.iid(kind, kStepKindNames[kind], categories_, interned_));
      // The operation is the slice's name; only a step without one (named by
      // its kernel) says so in an annotation.
      if (operation.empty()) string_annotation(kOperation, operation);
      string_annotation(kKernel, kernel);
      number_annotation(kLocalIndex, step.local_index());
      number_annotation(kPhase, step.phase());
      number_annotation(kEpoch, step.epoch());
      number_annotation(kExchangeEventCycles, step.exchange_event_cycles());
      number_annotation(kStartCycle, t.sample.start_cycle());
      number_annotation(kEndCycle, t.sample.end_cycle());
      number_annotation(kCycles, t.end - t.start);
      for (ProfileMetadataView m : step.metadata()) {
        const std::uint64_t name = metadata_name(m.name());
        out_.varint_pair(pb::TrackEvent::kDebugAnnotationsFieldNumber, pb::DebugAnnotation::kNameIidFieldNumber, name,
                         pb::DebugAnnotation::kStringValueIidFieldNumber, values_.iid(m.value(), interned_));
      }
      end_event_packet(cycles_to_ns(t.start, clock_hz));
      for (const ActivitySlice& a : activities) {
        const auto activity = static_cast<std::size_t>(a.activity.kind());
        begin_event(activity_names_.iid(activity, kActivityKindNames[activity], names_, interned_),
                    kind_categories_.iid(kStepKindCount, kExchangeCategory, categories_, interned_));
        number_annotation(kStartCycle, a.activity.start_cycle());
        number_annotation(kEndCycle, a.activity.end_cycle());
        end_event_packet(cycles_to_ns(t.start + a.begin, clock_hz));
        slice_end(cycles_to_ns(t.start + a.end, clock_hz));
        ++slices_;
      }
      slice_end(cycles_to_ns(t.end, clock_hz));
      ++slices_;
    });
  }

  // The first packet of a tile's sequence: clears the incremental state and
  // sets up the clock and the defaults.
  void begin_sequence(std::uint64_t track_uuid) {
    out_.open(pb::Trace::kPacketFieldNumber);
    out_.varint(pb::TracePacket::kTrustedPacketSequenceIdFieldNumber, sequence_);
    out_.varint(pb::TracePacket::kSequenceFlagsFieldNumber, pb::TracePacket::SEQ_INCREMENTAL_STATE_CLEARED);
    out_.open(pb::TracePacket::kTracePacketDefaultsFieldNumber);
    out_.varint(pb::TracePacketDefaults::kTimestampClockIdFieldNumber, kTileClock);
    out_.open(pb::TracePacketDefaults::kTrackEventDefaultsFieldNumber);
    out_.varint(pb::TrackEventDefaults::kTrackUuidFieldNumber, track_uuid);
    out_.close();
    out_.close();
    // Both clocks read 0 at the tile's first sample.
    out_.open(pb::TracePacket::kClockSnapshotFieldNumber);
    for (std::uint32_t clock : {kTileClock, kBootTime}) {
      out_.open(pb::ClockSnapshot::kClocksFieldNumber);
      out_.varint(pb::ClockSnapshot::Clock::kClockIdFieldNumber, clock);
      out_.varint(pb::ClockSnapshot::Clock::kTimestampFieldNumber, 0);
      if (clock == kTileClock) {
        out_.varint(pb::ClockSnapshot::Clock::kIsIncrementalFieldNumber, 1);
        out_.varint(pb::ClockSnapshot::Clock::kUnitMultiplierNsFieldNumber, 1);
      }
      out_.close();
    }
    out_.close();
    end_packet();
  }

  // Opens a packet of the tile's sequence with a slice's begin event;
  // its annotations follow, then end_event_packet().
  void begin_event(std::uint64_t name_iid, std::uint64_t category_iid) {
    begin_event_packet();
    out_.varint(pb::TrackEvent::kTypeFieldNumber, pb::TrackEvent::TYPE_SLICE_BEGIN);
    out_.varint(pb::TrackEvent::kNameIidFieldNumber, name_iid);
    out_.varint(pb::TrackEvent::kCategoryIidsFieldNumber, category_iid);
  }

  void slice_end(std::uint64_t ns) {
    begin_event_packet();
    out_.varint(pb::TrackEvent::kTypeFieldNumber, pb::TrackEvent::TYPE_SLICE_END);
    end_event_packet(ns);
  }

  void begin_event_packet() {
    out_.open(pb::Trace::kPacketFieldNumber);
    out_.varint(pb::TracePacket::kTrustedPacketSequenceIdFieldNumber, sequence_);
    out_.varint(pb::TracePacket::kSequenceFlagsFieldNumber, pb::TracePacket::SEQ_NEEDS_INCREMENTAL_STATE);
    out_.open(pb::TracePacket::kTrackEventFieldNumber);
  }

  // Closes the event, adds what it interned and its time (`ns` on the
  // tile's time line, as the delta of the incremental clock), and closes the
  // packet.
  void end_event_packet(std::uint64_t ns) {
    out_.close();
    if (!interned_.empty()) {
      out_.bytes(pb::TracePacket::kInternedDataFieldNumber, interned_.bytes());
      interned_.clear();
    }
    out_.varint(pb::TracePacket::kTimestampFieldNumber, ns - last_ns_);
    last_ns_ = ns;
    end_packet();
  }

  void end_packet() {
    out_.close();
    if (out_.bytes().size() >= (std::size_t{1} << 18)) flush();
  }
  void flush() {
    sink_.write(out_.bytes());
    out_.clear();
  }

  std::uint64_t metadata_name(std::string_view name) {
    auto [it, added] = metadata_names_.try_emplace(name, 0);
    if (added) {
      // "meta.NAME", as the JSON trace names it; kept for the table's keys.
      const std::string& full = metadata_texts_.emplace_back(fmt::format("{}{}", kMetadataPrefix, name));
      it->second = annotation_names_.iid(full, interned_);
    }
    return it->second;
  }

  void number_annotation(Annotation a, std::uint64_t value) {
    out_.varint_pair(pb::TrackEvent::kDebugAnnotationsFieldNumber, pb::DebugAnnotation::kNameIidFieldNumber,
                     fixed_names_.iid(a, kStepArgs[a], annotation_names_, interned_),
                     pb::DebugAnnotation::kUintValueFieldNumber, value);
  }
  void string_annotation(Annotation a, std::string_view value) {
    const std::uint64_t name = fixed_names_.iid(a, kStepArgs[a], annotation_names_, interned_);
    out_.varint_pair(pb::TrackEvent::kDebugAnnotationsFieldNumber, pb::DebugAnnotation::kNameIidFieldNumber, name,
                     pb::DebugAnnotation::kStringValueIidFieldNumber, values_.iid(value, interned_));
  }

  const TraceSource& source_;
  ByteSink& sink_;
  ProtoWriter out_;       // the trace, up to the next flush
  ProtoWriter interned_;  // what the packet being made interns
  Table names_{pb::InternedData::kEventNamesFieldNumber, pb::EventName::kNameFieldNumber};
  Table categories_{pb::InternedData::kEventCategoriesFieldNumber, pb::EventCategory::kNameFieldNumber};
  Table annotation_names_{pb::InternedData::kDebugAnnotationNamesFieldNumber, pb::DebugAnnotationName::kNameFieldNumber};
  Table values_{pb::InternedData::kDebugAnnotationStringValuesFieldNumber, pb::InternedString::kStrFieldNumber};
  Fixed<kAnnotationCount> fixed_names_;
  Fixed<kStepKindCount + 1> kind_categories_;  // the step kinds, then "exchange"
  Fixed<kActivityKindCount> activity_names_;
  absl::flat_hash_map<std::string_view, std::uint64_t> metadata_names_;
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
