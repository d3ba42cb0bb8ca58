// Follows a Perfetto trace as Perfetto's trace processor does, with the
// classes protoc generates from our perfetto_trace.proto: packet sequences
// with their incremental state (interned tables, defaults, a sequence-scoped
// incremental clock, cleared and needed as the sequence flags say), track
// descriptors with their hierarchy and ordering, and slices matched begin
// to end on a stack per track. Whatever the trace processor would reject or
// drop (an unknown iid, an event before its sequence's state was cleared, an
// end without a begin, a slice still open at the end, a timestamp that goes
// back on an incremental clock) is an error here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "perfetto_trace.pb.h"

namespace perfetto_follow {

namespace pb = perfetto::protos;

// One matched begin and end pair on a track. begin_ns and end_ns are trace time in nanoseconds,
// taken from BOOTTIME or from a sequence clock mapped onto it. depth is how many slices of the
// same track were open when it began, so 0 marks a top-level slice.
struct Slice {
  std::string name;
  std::string category;
  std::uint64_t begin_ns = 0;
  std::uint64_t end_ns = 0;
  std::size_t depth = 0;
  std::size_t begun = 0;  // the order of its begin event in the trace
  // Annotations in their order: numbers as decimal text, strings as they are.
  std::vector<std::pair<std::string, std::string>> args;
};

// A described track: fields copied from its TrackDescriptor, plus slices and children that follow
// fills in after the whole trace is read. A parent of 0 marks a root, and ordering holds the
// descriptor's child_ordering, which decides how this track's children are sorted.
struct Track {
  std::uint64_t uuid = 0;
  std::uint64_t parent = 0;
  std::string name;
  std::string description;
  int ordering = 0;
  bool has_rank = false;
  std::int32_t rank = 0;
  std::size_t declared = 0;        // order of its descriptor
  std::vector<Slice> slices;        // in the order they begin in the trace
  std::vector<std::uint64_t> children;  // in display order
};

// The result of follow. tracks holds every described track keyed by uuid and is a std::map, so it
// iterates in uuid order. roots holds the root uuids in display order, and the two counts are
// packets read and distinct sequence ids seen.
struct Followed {
  std::map<std::uint64_t, Track> tracks;
  std::vector<std::uint64_t> roots;  // in display order
  std::size_t packets = 0;
  std::size_t sequences = 0;
};

// Every check in this header reports failure by throwing std::runtime_error with the message, so
// the caller gets the first problem and no partial result.
[[noreturn]] inline void error(std::string what) { throw std::runtime_error(std::move(what)); }

namespace detail {

// The builtin BOOTTIME clock id. Trace time is expressed in its nanoseconds, and timestamps on it
// are taken as they are.
constexpr std::uint32_t kBootTime = 6;

// A sequence-scoped clock set up by a clock snapshot. A reading's trace time is trace_offset +
// value * unit_ns. When incremental is set, each event timestamp is a delta added to value;
// otherwise it replaces value.
struct Clock {
  bool incremental = false;
  std::uint64_t unit_ns = 1;
  std::int64_t value = 0;       // last value, in the clock's units
  std::int64_t trace_offset = 0;  // trace time (BOOTTIME ns) at the clock's zero
};

// Incremental state of one sequence, keyed by trusted_packet_sequence_id in follow. The four
// tables map an iid to interned text. The defaults come from trace_packet_defaults and, like the
// tables, are dropped when a packet sets SEQ_INCREMENTAL_STATE_CLEARED.
struct Sequence {
  bool valid = false;  // its incremental state was cleared
  std::unordered_map<std::uint64_t, std::string> names, categories, annotation_names, strings;
  bool has_default_clock = false;
  std::uint32_t default_clock = 0;
  bool has_default_track = false;
  std::uint64_t default_track = 0;
  std::map<std::uint32_t, Clock> clocks;  // sequence-scoped clocks
};

// A slice on a track's stack, waiting for its end event.
struct Open {
  Slice slice;
};

// Copies interned entries into a table; iid 0 is rejected, and a repeated iid overwrites the
// earlier text. It fits any repeated field whose entries have iid() and name(), such as event
// names, categories and annotation names.
template <class Entries>
void intern(std::unordered_map<std::uint64_t, std::string>& table, const Entries& entries) {
  for (const auto& e : entries) {
    if (e.iid() == 0) error("interned entry with iid 0");
    table[e.iid()] = e.name();
  }
}

// Finds interned text by iid. It throws with the kind of table in the message when the iid was
// never interned or was dropped by a later clear. The returned reference stays valid only while
// the table is unchanged.
inline const std::string& lookup(const std::unordered_map<std::uint64_t, std::string>& table, std::uint64_t iid,
                                 const char* what) {
  auto it = table.find(iid);
  if (it == table.end()) error(fmt::format("unknown {} iid {}", what, iid));
  return it->second;
}

}  // namespace detail

// Reads the raw bytes of a Trace message one packet at a time. For each packet it updates that
// packet's sequence state, records any track descriptor, and matches slice begin and end events on
// a stack per track. After the last packet it checks that no slice is left open, attaches slices
// to their described tracks, builds the parent and child lists and sorts roots and children. It
// throws on the first problem it meets.
inline Followed follow(std::string_view bytes) {
  using namespace detail;
  Followed out;
  // Keyed by sequence id; an entry is created the first time an id appears.
  std::map<std::uint32_t, Sequence> sequences;
  // Open slices per track uuid, innermost at the back, so an end always closes the most recent
  // begin on its track.
  std::map<std::uint64_t, std::vector<Open>> stacks;
  // Closed slices collect here in end order and are sorted back into begin order at the end.
  std::map<std::uint64_t, std::vector<Slice>> slices;  // by track
  // Counts begins across all tracks, giving each slice its place in the trace.
  std::size_t begun = 0;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           static_cast<int>(bytes.size()));
  // Raises protobuf's total-bytes limit so a large trace is not cut off partway through.
  in.SetTotalBytesLimit(INT32_MAX);
  // One message is reused for every packet. Clear() before each parse keeps fields of an earlier
  // packet from leaking into the next one.
  pb::TracePacket packet;
  while (true) {
    const std::uint32_t tag = in.ReadTag();
    // ReadTag returns 0 both at the end of input and on a bad tag, so the position is what tells a
    // clean end from malformed bytes.
    if (tag == 0) {
      if (in.CurrentPosition() != static_cast<int>(bytes.size())) error("malformed trace");
      break;
    }
    // Tag 10 is field 1 with wire type 2, a length-delimited Trace.packet; any other top-level
    // field is rejected.
    if (tag != (1u << 3 | 2u)) error(fmt::format("not a Trace.packet field: tag {}", tag));
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length)) error("truncated packet length");
    // Confines parsing to this packet's length; ConsumedEntireMessage then confirms the packet
    // ended exactly at that limit.
    auto limit = in.PushLimit(static_cast<int>(length));
    packet.Clear();
    if (!packet.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) error("malformed packet");
    in.PopLimit(limit);
    ++out.packets;

    if (!packet.has_trusted_packet_sequence_id()) error("packet without a sequence");
    const std::uint32_t sequence_id = packet.trusted_packet_sequence_id();
    auto [seq_it, new_sequence] = sequences.try_emplace(sequence_id);
    // try_emplace reports true only for the first packet of a sequence, so this counts distinct
    // sequences.
    out.sequences += new_sequence;
    Sequence& seq = seq_it->second;
    const std::uint32_t flags = packet.sequence_flags();
    // Clearing is handled before the needs check, so a packet that both clears and needs the state
    // passes.
    if (flags & pb::TracePacket::SEQ_INCREMENTAL_STATE_CLEARED) {
      seq.names.clear();
      seq.categories.clear();
      seq.annotation_names.clear();
      seq.strings.clear();
      seq.has_default_clock = seq.has_default_track = false;
      seq.valid = true;
    }
    if ((flags & pb::TracePacket::SEQ_NEEDS_INCREMENTAL_STATE) && !seq.valid) {
      error(fmt::format("packet of sequence {} needs incremental state that was never cleared", sequence_id));
    }
    // A packet without SEQ_NEEDS_INCREMENTAL_STATE may not rely on the sequence's default clock or
    // default track; the checks below use this flag.
    const bool uses_state = flags & pb::TracePacket::SEQ_NEEDS_INCREMENTAL_STATE;
    if (packet.has_trace_packet_defaults()) {
      const auto& d = packet.trace_packet_defaults();
      if (!seq.valid) error("defaults outside a cleared sequence");
      // Defaults are replaced as a whole. A defaults message without a clock id unsets the default
      // clock even if an earlier one set it, and the same holds for the track.
      seq.has_default_clock = d.has_timestamp_clock_id();
      seq.default_clock = d.timestamp_clock_id();
      seq.has_default_track = d.has_track_event_defaults() && d.track_event_defaults().has_track_uuid();
      seq.default_track = d.track_event_defaults().track_uuid();
    }
    if (packet.has_interned_data()) {
      // Interning is allowed only in a packet that either needs the state or clears it.
      if (!uses_state && !(flags & pb::TracePacket::SEQ_INCREMENTAL_STATE_CLEARED)) {
        error("interned data in a packet that does not use the sequence's state");
      }
      const auto& i = packet.interned_data();
      intern(seq.names, i.event_names());
      intern(seq.categories, i.event_categories());
      intern(seq.annotation_names, i.debug_annotation_names());
      // String values keep their text in str() rather than name(), so they cannot go through
      // intern.
      for (const auto& e : i.debug_annotation_string_values()) {
        if (e.iid() == 0) error("interned entry with iid 0");
        seq.strings[e.iid()] = e.str();
      }
    }
    if (packet.has_clock_snapshot()) {
      // -1 marks that no BOOTTIME entry was found. When several BOOTTIME entries appear in one
      // snapshot, the last one wins.
      std::int64_t boot = -1;
      for (const auto& c : packet.clock_snapshot().clocks()) {
        if (c.clock_id() == kBootTime) boot = static_cast<std::int64_t>(c.timestamp());
      }
      if (boot < 0) error("clock snapshot without BOOTTIME");
      for (const auto& c : packet.clock_snapshot().clocks()) {
        // Builtin clocks below 64 are skipped. Only ids 64 to 127 get a Clock, and a later
        // snapshot resets that Clock completely.
        if (c.clock_id() < 64) continue;
        if (c.clock_id() > 127) error("a clock of our own must be sequence-scoped (64 to 127)");
        Clock& clock = seq.clocks[c.clock_id()];
        clock.incremental = c.is_incremental();
        clock.unit_ns = c.has_unit_multiplier_ns() ? c.unit_multiplier_ns() : 1;
        clock.value = static_cast<std::int64_t>(c.timestamp());
        // The BOOTTIME time at the clock's zero. Example: BOOTTIME 1000 and a clock reading of 10
        // with unit_multiplier_ns 1000 give an offset of 1000 - 10000 = -9000. A later incremental
        // delta of 5 makes value 15 and trace time -9000 + 15000 = 6000 ns.
        clock.trace_offset = boot - clock.value * static_cast<std::int64_t>(clock.unit_ns);
      }
    }
    if (packet.has_track_descriptor()) {
      const auto& d = packet.track_descriptor();
      // uuid 0 is the no-parent marker in Track.parent, so it cannot name a track.
      if (d.uuid() == 0) error("track without a uuid");
      auto [it, added] = out.tracks.try_emplace(d.uuid());
      if (!added) error(fmt::format("track {} described twice", d.uuid()));
      Track& t = it->second;
      t.uuid = d.uuid();
      t.parent = d.parent_uuid();
      t.name = d.name();
      t.description = d.description();
      t.ordering = d.child_ordering();
      t.has_rank = d.has_sibling_order_rank();
      t.rank = d.sibling_order_rank();
      // Read right after insertion, so the first described track gets 1; only the relative order
      // matters when sorting.
      t.declared = out.tracks.size();
    }
    if (packet.has_track_event()) {
      const auto& e = packet.track_event();
      // Its time: the packet's clock, or the sequence's default one.
      if (!packet.has_timestamp()) error("track event without a timestamp");
      // The clock is the packet's own timestamp_clock_id if it has one, else the sequence default,
      // else BOOTTIME.
      std::uint32_t clock_id = kBootTime;
      if (packet.has_timestamp_clock_id()) {
        clock_id = packet.timestamp_clock_id();
      } else if (seq.has_default_clock) {
        if (!uses_state) error("a default clock used by a packet that does not use the sequence's state");
        clock_id = seq.default_clock;
      }
      std::int64_t ns = 0;
      if (clock_id == kBootTime) {
        ns = static_cast<std::int64_t>(packet.timestamp());
      } else {
        auto c = seq.clocks.find(clock_id);
        if (c == seq.clocks.end()) error(fmt::format("clock {} not defined on sequence {}", clock_id, sequence_id));
        Clock& clock = c->second;
        const auto t = static_cast<std::int64_t>(packet.timestamp());
        clock.value = clock.incremental ? clock.value + t : t;
        ns = clock.trace_offset + clock.value * static_cast<std::int64_t>(clock.unit_ns);
      }
      // Catches a sequence clock whose offset and reading fall before BOOTTIME zero; the casts to
      // uint64 below rely on ns being non-negative.
      if (ns < 0) error("negative trace time");
      std::uint64_t track = e.track_uuid();
      // The track is the event's own uuid, else the sequence's default track, which only a packet
      // using the state may take.
      if (!e.has_track_uuid()) {
        if (!seq.has_default_track || !uses_state) error("track event without a track");
        track = seq.default_track;
      }
      // operator[] creates an empty stack for every track that is used, so the end-of-trace check
      // also covers tracks that only ever saw begins.
      std::vector<Open>& stack = stacks[track];
      switch (e.type()) {
        case pb::TrackEvent::TYPE_SLICE_BEGIN: {
          Slice s;
          if (e.has_name_iid()) {
            // An interned name takes precedence over an inline name.
            s.name = lookup(seq.names, e.name_iid(), "event name");
          } else {
            s.name = e.name();
          }
          std::vector<std::string> categories;
          // Interned categories come first, then inline ones, all joined with commas. For example,
          // iids mapping to "a" and "b" plus inline "c" give "a,b,c".
          for (std::uint64_t iid : e.category_iids()) categories.push_back(lookup(seq.categories, iid, "category"));
          for (const std::string& c : e.categories()) categories.push_back(c);
          for (std::size_t i = 0; i < categories.size(); ++i) s.category += (i ? "," : "") + categories[i];
          for (const auto& a : e.debug_annotations()) {
            std::string name = a.has_name_iid() ? lookup(seq.annotation_names, a.name_iid(), "annotation name") : a.name();
            std::string value;
            // Only the first value present, in this order, is kept; an annotation with none of
            // these kinds is an error.
            if (a.has_uint_value()) {
              value = std::to_string(a.uint_value());
            } else if (a.has_int_value()) {
              value = std::to_string(a.int_value());
            } else if (a.has_string_value_iid()) {
              value = lookup(seq.strings, a.string_value_iid(), "string value");
            } else if (a.has_string_value()) {
              value = a.string_value();
            } else if (a.has_bool_value()) {
              value = a.bool_value() ? "true" : "false";
            } else if (a.has_double_value()) {
              value = fmt::format("{}", a.double_value());
            } else {
              error("annotation without a value");
            }
            s.args.emplace_back(std::move(name), std::move(value));
          }
          s.begin_ns = static_cast<std::uint64_t>(ns);
          // The depth is the number of slices still open on this track, so a begin inside one open
          // slice gets depth 1.
          s.depth = stack.size();
          s.begun = begun++;
          stack.push_back(Open{std::move(s)});
          break;
        }
        case pb::TrackEvent::TYPE_SLICE_END: {
          if (stack.empty()) error(fmt::format("slice end without a begin on track {}", track));
          // The end event's own fields are not read; the slice keeps the name, categories and args
          // from its begin.
          Slice s = std::move(stack.back().slice);
          stack.pop_back();
          // An end at the same time as its begin gives a zero-length slice, which is accepted.
          if (static_cast<std::uint64_t>(ns) < s.begin_ns) error("slice ends before it begins");
          s.end_ns = static_cast<std::uint64_t>(ns);
          slices[track].push_back(std::move(s));
          break;
        }
        default:
          error("event type other than slice begin or end");
      }
    }
  }
  // Every begun slice must have ended by the end of the trace.
  for (const auto& [track, stack] : stacks) {
    if (!stack.empty()) error(fmt::format("slices of track {} still open at the end", track));
  }
  // Every track an event used is described; the hierarchy is a tree of
  // described tracks.
  for (auto& [uuid, track_slices] : slices) {
    // Only tracks that received slices are checked here; a described track without events keeps an
    // empty slice list.
    auto track = out.tracks.find(uuid);
    if (track == out.tracks.end()) error(fmt::format("events on track {}, which no descriptor describes", uuid));
    // Restores begin order, so a nested slice that ended first comes after the slice enclosing it.
    std::sort(track_slices.begin(), track_slices.end(), [](const Slice& a, const Slice& b) { return a.begun < b.begun; });
    track->second.slices = std::move(track_slices);
  }
  // out.tracks is a std::map, so roots and children are first collected in uuid order. stable_sort
  // keeps that order for ties the comparator leaves, such as equal names.
  for (auto& [uuid, track] : out.tracks) {
    if (track.parent == 0) {
      out.roots.push_back(uuid);
      continue;
    }
    auto parent = out.tracks.find(track.parent);
    // Every non-zero parent must itself be described.
    if (parent == out.tracks.end()) error(fmt::format("track {} has an unknown parent {}", uuid, track.parent));
    parent->second.children.push_back(uuid);
  }
  // Sorts one sibling list by the parent's ordering. EXPLICIT sorts by sibling_order_rank, a track
  // without a rank counting as 0, then by descriptor order. LEXICOGRAPHIC sorts by name. Any other
  // value sorts by the first slice's begin time, putting tracks without slices last, then by
  // descriptor order.
  auto order = [&](std::vector<std::uint64_t>& ids, int ordering) {
    auto key = [&](std::uint64_t id) -> const Track& { return out.tracks.at(id); };
    std::stable_sort(ids.begin(), ids.end(), [&](std::uint64_t a, std::uint64_t b) {
      const Track &x = key(a), &y = key(b);
      switch (ordering) {
        case pb::TrackDescriptor::EXPLICIT:
          if (x.rank != y.rank) return x.rank < y.rank;
          return x.declared < y.declared;
        case pb::TrackDescriptor::LEXICOGRAPHIC: return x.name < y.name;
        default: {
          const std::uint64_t xs = x.slices.empty() ? UINT64_MAX : x.slices.front().begin_ns;
          const std::uint64_t ys = y.slices.empty() ? UINT64_MAX : y.slices.front().begin_ns;
          return xs != ys ? xs < ys : x.declared < y.declared;
        }
      }
    });
  };
  // Roots have no parent whose ordering could apply, so they always use the explicit rule.
  order(out.roots, pb::TrackDescriptor::EXPLICIT);
  for (auto& [uuid, track] : out.tracks) order(track.children, track.ordering);
  return out;
}

// The tracks in display order, depth first, with their level in the tree.
inline std::vector<std::pair<const Track*, std::size_t>> display_order(const Followed& f) {
  std::vector<std::pair<const Track*, std::size_t>> out;
  // A recursive lambda that is passed itself as self. It visits in preorder, so each track comes
  // right before its subtree, with roots at level 0.
  auto visit = [&](auto& self, std::uint64_t id, std::size_t level) -> void {
    const Track& t = f.tracks.at(id);
    out.emplace_back(&t, level);
    for (std::uint64_t child : t.children) self(self, child, level + 1);
  };
  for (std::uint64_t root : f.roots) visit(visit, root, 0);
  return out;
}

}  // namespace perfetto_follow
