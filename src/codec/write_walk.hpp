// The writing side of both formats: each file is described once, as a walk
// over its records written against a mode, as the reading side is (see
// read_walk.hpp). The walk names every object it makes, in the order that
// fixes the message's bytes; the mode decides what making one means:
//
//  - Plan: checks that Cap'n Proto can encode the object (list, blob and
//    text limits) and predicts where the standard builder puts it, with the
//    object's size taken from the compiled schema. Nothing is built.
//  - Build: makes it with the generated builders.
//
// A writer runs the walk twice: Plan first (so a record Cap'n Proto cannot
// encode is refused before anything is appended), then Build into the
// segments the plan predicted (placement.hpp). As both runs are one walk,
// the plan cannot drift from what is built.
//
// The walk hands each mode what the builders need as generic lambdas
// (`[](auto b, unsigned n) { return b.initTiles(n); }`); Plan never calls
// them, so they are only instantiated for Build. This file holds the modes
// and the step, which both schemas lay out alike; package/writer.hpp and
// report/writer.hpp walk the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <capnp/blob.h>
#include <capnp/list.h>
#include <capnp/message.h>
#include <fmt/format.h>

#include <vorn_package/format.hpp>
#include <vorn_package/records.hpp>

#include "base/errors.hpp"
#include "codec/placement.hpp"

namespace vorn_package::detail {

// The words a structure of schema type S takes: its data and pointer
// sections as the schema compiler laid them out.
template <class S>
inline constexpr std::size_t kStructWords = S::_capnpPrivate::dataWordSize + S::_capnpPrivate::pointerCount;

// Texts are passed with their length: no strlen, and no cut at an inner NUL.
inline capnp::Text::Reader as_text(std::string_view s) { return capnp::Text::Reader(s.data(), s.size()); }

class Plan {
 public:
  // Every handle is the segment that holds the object.
  template <class S>
  using Struct = SegmentPlan::Segment;
  template <class S>
  using Structs = SegmentPlan::Segment;

  template <class S>
  Struct<S> root() {
    return plan_.root(kStructWords<S>);
  }
  template <class Handle, class Set>
  void scalars(Handle, Set&&) {}
  template <class S, class Handle, class Init>
  Struct<S> object(Handle parent, Init&&) {
    return plan_.object(parent, kStructWords<S>);
  }
  template <class Handle, class Set>
  void text(Handle parent, std::string_view text, const char* what, Set&&) {
    check_text(text.size(), what);
    plan_.text(parent, text.size());
  }
  template <class Handle, class Set>
  void data(Handle parent, std::span<const std::uint8_t> bytes, const char* what, Set&&) {
    check_blob(bytes.size(), what);
    plan_.data(parent, bytes.size());
  }
  template <class Handle, class Init>
  void numbers(Handle parent, std::span<const std::uint32_t> numbers, const char* what, Init&&) {
    check_list(numbers.size(), 0, what);
    plan_.u32s(parent, numbers.size());
  }
  // A list of structures S, one per record, each written by
  // `element(mode, handle, record)`. Inlined, so that an element given as a
  // function is called directly (and inlined in turn) rather than through a
  // pointer.
  template <class S, class Handle, class Record, class Init, class Element>
  [[gnu::always_inline]] void structs(Handle parent, const std::vector<Record>& records, const char* what, Init&&,
                                      Element&& element) {
    check_list(records.size(), kStructWords<S>, what);
    const SegmentPlan::Segment list = plan_.structs(parent, records.size(), kStructWords<S>);
    for (const Record& record : records) element(*this, list, record);
  }
  // A list of `count` structures S whose records are produced one at a
  // time: `element(mode, handle, index)` makes the index-th.
  template <class S, class Handle, class Init, class Element>
  void structs_at(Handle parent, std::size_t count, const char* what, Init&&, Element&& element) {
    check_list(count, kStructWords<S>, what);
    const SegmentPlan::Segment list = plan_.structs(parent, count, kStructWords<S>);
    for (std::size_t i = 0; i < count; ++i) element(*this, list, i);
  }

  // The words each segment of the message will hold.
  std::vector<std::uint32_t> sizes() const { return plan_.sizes(); }

  // What Cap'n Proto can encode; `what` names the object in the error.
  static void check_text(std::size_t bytes, const char* what) {
    // The terminating NUL counts against the limit.
    if (bytes >= kMaxListElements) {
      raise_capnp(
          fmt::format("cannot encode {}: {} bytes exceed the text limit of {}", what, bytes, kMaxListElements - 1));
    }
  }
  static void check_blob(std::size_t bytes, const char* what) {
    if (bytes > kMaxListElements) {
      raise_capnp(fmt::format("cannot encode {}: {} bytes exceed the blob limit of {}", what, bytes, kMaxListElements));
    }
  }
  // A list of `count` elements of `words` words each (0 for number lists).
  static void check_list(std::size_t count, std::size_t words, const char* what) {
    if (count > kMaxListElements) {
      raise_capnp(fmt::format("cannot encode {}: {} elements exceed the list limit of {}", what, count,
                              kMaxListElements));
    }
    if (words != 0 && count * words > kMaxListElements) {
      raise_capnp(fmt::format("cannot encode {}: {} elements of {} words exceed the list limit of {} words", what,
                              count, words, kMaxListElements));
    }
  }

 private:
  SegmentPlan plan_;
};

class Build {
 public:
  template <class S>
  using Struct = typename S::Builder;
  template <class S>
  using Structs = typename capnp::List<S>::Builder;

  explicit Build(capnp::MessageBuilder& message) : message_(message) {}

  template <class S>
  Struct<S> root() {
    return message_.initRoot<S>();
  }
  template <class Handle, class Set>
  void scalars(Handle b, Set&& set) {
    set(b);
  }
  template <class S, class Handle, class Init>
  Struct<S> object(Handle parent, Init&& init) {
    return init(parent);
  }
  template <class Handle, class Set>
  void text(Handle b, std::string_view text, const char*, Set&& set) {
    set(b, as_text(text));
  }
  template <class Handle, class Set>
  void data(Handle b, std::span<const std::uint8_t> bytes, const char*, Set&& set) {
    set(b, capnp::Data::Reader(bytes.data(), bytes.size()));
  }
  template <class Handle, class Init>
  void numbers(Handle b, std::span<const std::uint32_t> numbers, const char*, Init&& init) {
    auto list = init(b, count(numbers.size()));
    for (unsigned i = 0; i < numbers.size(); ++i) list.set(i, numbers[i]);
  }
  template <class S, class Handle, class Record, class Init, class Element>
  [[gnu::always_inline]] void structs(Handle b, const std::vector<Record>& records, const char*, Init&& init,
                                      Element&& element) {
    auto list = init(b, count(records.size()));
    for (unsigned i = 0; i < records.size(); ++i) element(*this, list[i], records[i]);
  }
  template <class S, class Handle, class Init, class Element>
  void structs_at(Handle b, std::size_t n, const char*, Init&& init, Element&& element) {
    auto list = init(b, count(n));
    for (unsigned i = 0; i < n; ++i) element(*this, list[i], std::size_t{i});
  }

 private:
  // Plan has refused every list Cap'n Proto cannot count.
  static unsigned count(std::size_t n) { return static_cast<unsigned>(n); }

  capnp::MessageBuilder& message_;
};

// A handle of mode W on a structure of schema type S.
template <class W, class S>
using StructOf = typename W::template Struct<S>;

// The structure type of a list field, from its reader.
template <class List>
struct ListElement;
template <class T>
struct ListElement<capnp::List<T, capnp::Kind::STRUCT>> {
  using type = T;
};
template <class ListReader>
using ElementOf = typename ListElement<typename ListReader::Reads>::type;

// One step, through the step structure S of either schema (they share names
// and layout).
template <class S, class W>
void write_step(W& w, StructOf<W, S> b, const ProfileStep& step) {
  w.scalars(b, [&](auto sb) {
    sb.setLocalIndex(step.local_index);
    sb.setPhase(step.phase);
    sb.setEpoch(step.epoch);
    sb.setKind(static_cast<decltype(sb.getKind())>(step.kind));
    sb.setExchangeEventCycles(step.exchange_event_cycles);
  });
  w.text(b, step.operation, "a step operation", [](auto sb, capnp::Text::Reader t) { sb.setOperation(t); });
  w.text(b, step.kernel, "a step kernel", [](auto sb, capnp::Text::Reader t) { sb.setKernel(t); });
  using Metadata = ElementOf<decltype(std::declval<typename S::Reader>().getMetadata())>;
  using Activity = ElementOf<decltype(std::declval<typename S::Reader>().getExchangeActivities())>;
  w.template structs<Metadata>(
      b, step.metadata, "step metadata", [](auto sb, unsigned n) { return sb.initMetadata(n); },
      [](W& w, StructOf<W, Metadata> mb, const ProfileMetadata& m) {
        w.text(mb, m.name, "a metadata name", [](auto b, capnp::Text::Reader t) { b.setName(t); });
        w.text(mb, m.value, "a metadata value", [](auto b, capnp::Text::Reader t) { b.setValue(t); });
      });
  w.template structs<Activity>(
      b, step.exchange_activities, "step exchange activities",
      [](auto sb, unsigned n) { return sb.initExchangeActivities(n); },
      [](W& w, StructOf<W, Activity> ab, const ProfileExchangeActivity& a) {
        w.scalars(ab, [&](auto b) {
          b.setKind(static_cast<decltype(b.getKind())>(a.kind));
          b.setStartCycle(a.start_cycle);
          b.setEndCycle(a.end_cycle);
        });
      });
}

}  // namespace vorn_package::detail
