// The reading side of both formats: one description of each schema walk
// serves two purposes. The owned readers decode into records (Decode), and
// the views prove in place that a message would decode (Check). A walk is a
// template over the mode; the mode decides what a visited text, blob or list
// becomes. This file holds the modes and the pieces both schemas share (the
// step, its metadata and activities); package/walk.hpp and report/walk.hpp
// walk the rest. Both modes obtain every pointer,
// check every text and enumerant, and charge the budget alike, so a view's
// open() fails exactly where the reader fails, with the same error, and its
// work on a message that shares objects is bounded as the reader's memory
// is. Check never reads the bytes of a blob, so a data-heavy package is
// opened without touching its data pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <capnp/any.h>
#include <capnp/blob.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <vorn_package/format.hpp>
#include <vorn_package/reader_options.hpp>
#include <vorn_package/records.hpp>

#include "codec/budget.hpp"
#include "base/parallel.hpp"
#include "base/errors.hpp"
#include "base/guard.hpp"
#include "codec/utf8.hpp"

namespace vorn_package::detail {

// A text's bytes, checked as UTF-8.
[[gnu::always_inline]] inline std::string_view checked_text(capnp::Text::Reader text) {
  std::string_view bytes(text.begin(), text.size());
  if (!is_ascii_text(bytes)) {
    if (auto error = check_utf8(bytes)) raise(PackageError::utf8(*error));
  }
  return bytes;
}

// Each operation takes the field's reader and the record's member it fills:
// Decode fills it, Check leaves it alone.
struct Decode {
  static constexpr bool kDecodes = true;
  Budget& budget;
  const void* at = nullptr;  // the structure being read (Where)
  // The whole message, for the threads that share a long list (empty: the
  // walk is one thread's).
  kj::ArrayPtr<const capnp::word> message;

  void text(capnp::Text::Reader t, std::string& out) {
    const std::string_view bytes = checked_text(t);
    budget.charge_text(bytes.size());
    out = std::string(bytes);
  }
  void data(capnp::Data::Reader d, std::vector<std::uint8_t>& out) {
    budget.charge(d.size());
    out.assign(d.begin(), d.end());
  }
  // Room for the list's elements.
  template <class T, class ListReader>
  void list(const ListReader& l, std::vector<T>& out) {
    budget.charge_elements<T>(l.size());
    std::vector<T> room;
    room.reserve(l.size());
    out = std::move(room);
  }
  // The next element of a list, built in place.
  template <class T>
  T& next(std::vector<T>& v) {
    return v.emplace_back();
  }
  template <class ListReader>
  void numbers(const ListReader& l, std::vector<std::uint32_t>& out) {
    list(l, out);
    for (std::uint32_t v : l) out.push_back(v);
  }
};

struct Check {
  static constexpr bool kDecodes = false;
  explicit Check(Budget& b) : budget(b) {}
  Budget& budget;
  const void* at = nullptr;  // the structure being read (Where)
  // The whole message, for the threads that share a long list (empty: the
  // walk is one thread's).
  kj::ArrayPtr<const capnp::word> message;

  [[gnu::always_inline]] void text(capnp::Text::Reader t, std::string&) { budget.charge_text(checked_text(t).size()); }
  void data(capnp::Data::Reader d, std::vector<std::uint8_t>&) { budget.charge(d.size()); }
  template <class T, class ListReader>
  void list(const ListReader& l, std::vector<T>&) {
    budget.charge_elements<T>(l.size());
  }
  // Elements are built into one scratch record per type and dropped.
  template <class T>
  T& next(std::vector<T>&) {
    return std::get<T>(scratch_);
  }
  template <class ListReader>
  void numbers(const ListReader& l, std::vector<std::uint32_t>&) {
    budget.charge_elements<std::uint32_t>(l.size());
  }

 private:
  std::tuple<TileImage, Segment, RegionSlice, Binding, HostPage, HostSlice, HostCall, EntryPoint, DeviceConfigWrite,
             TileProfilePlan, ProfileStep, ProfileMetadata, ProfileExchangeActivity, DebugSymbol, DebugRegion,
             TileProfile, CycleSample>
      scratch_;
};

// An enumerant as the 16-bit value read, refused past the schema's last.
template <class Enum>
std::uint16_t enumerant(Enum e, std::size_t count) {
  const auto value = static_cast<std::uint16_t>(e);
  if (value >= count) raise(PackageError::schema_enum(value));
  return value;
}

// A list: room for its elements, then each element built in place by
// `element(reader, mode, record)`.
template <class T, class Mode, class ListReader, class Element>
void walk_list(const ListReader& list, Mode& m, std::vector<T>& out, Element element) {
  // Only a list longer than the message has words can hold structures of
  // zero size; only then is the size of its elements asked.
  if (list.size() > m.budget.input_words()) {
    capnp::AnyStruct::Reader first(list[0]);
    if (first.getDataSection().size() == 0 && first.getPointerSection().size() == 0) m.budget.zero_sized(list.size());
  }
  m.list(list, out);
  // Where a damaged pointer is found, for the error: each element in turn,
  // then the structure that holds the list again.
  const void* const holder = m.at;
  for (auto r : list) {
    m.at = capnp::AnyStruct::Reader(r).getDataSection().begin();
    element(r, m, m.next(out));
  }
  m.at = holder;
}

// A long list of a message being checked: its elements are checked by the
// library's threads, each through its own reader of the message (`list_of`
// reads the list from a reader's root), each element with a budget that only
// counts. Their costs are then taken from the check's budget in order; the
// first element that failed, or whose cost does not fit, is checked again
// on this thread with the check's own budget, which fails exactly as a
// walk of one thread does (the same error, at the same place). Decoding,
// and a check that has no message at hand, walk the list as ever.
template <class T, class Mode, class ListReader, class Element, class ListOf>
void walk_long_list(const ListReader& list, Mode& m, std::vector<T>& out, Element element, ListOf list_of) {
  const std::size_t n = list.size();
  if constexpr (Mode::kDecodes) {
    walk_list(list, m, out, element);
  } else {
    if (m.message.size() == 0 || n < 2 || workers_for(n) < 2) {
      walk_list(list, m, out, element);
      return;
    }
    if (n > m.budget.input_words()) {
      capnp::AnyStruct::Reader first(list[0]);
      if (first.getDataSection().size() == 0 && first.getPointerSection().size() == 0) m.budget.zero_sized(n);
    }
    m.list(list, out);
    std::vector<std::size_t> costs(n);
    std::atomic<std::size_t> first_failed{SIZE_MAX};
    run_chunks({}, n, [&](std::size_t begin, std::size_t end, unsigned) {
      if (begin >= first_failed.load(std::memory_order_relaxed)) return;
      capnp::FlatArrayMessageReader reader(m.message, capnp_reader_options());
      Budget counting = Budget::counting(m.budget);
      Check own{counting};
      try {
        const auto elements = list_of(reader);
        if (elements.size() != n) throw std::runtime_error("the list changed");
        for (std::size_t i = begin; i < end; ++i) {
          const std::size_t before = counting.charged();
          try {
            element(elements[static_cast<unsigned>(i)], own, own.next(out));
          } catch (...) {
            std::size_t seen = first_failed.load(std::memory_order_relaxed);
            while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
            }
            return;
          }
          costs[i] = counting.charged() - before;
        }
      } catch (...) {
        std::size_t seen = first_failed.load(std::memory_order_relaxed);
        while (begin < seen && !first_failed.compare_exchange_weak(seen, begin, std::memory_order_relaxed)) {
        }
      }
    });
    const std::size_t failed = first_failed.load();
    const void* const holder = m.at;
    for (std::size_t i = 0; i < n; ++i) {
      if (i < failed && m.budget.take(costs[i])) continue;
      // Again here, as a single thread meets it.
      auto r = list[static_cast<unsigned>(i)];
      m.at = capnp::AnyStruct::Reader(r).getDataSection().begin();
      element(r, m, m.next(out));
    }
    m.at = holder;
  }
}

// Runs a walk of a message in either mode; a damaged pointer or text that
// Cap'n Proto finds on the way becomes a Capnp error that says where: the
// byte offset, in the file, of the list element being read. The segment
// table comes before the words, so `input_bytes` (the whole file's size)
// places them.
template <class Mode, class Walk>
void located(Mode& m, kj::ArrayPtr<const capnp::word> message, std::size_t input_bytes, Walk walk) {
  try {
    walk();
  } catch (const kj::Exception& e) {
    PackageError error = from_kj(e);
    const auto* at = static_cast<const capnp::byte*>(m.at);
    const auto* begin = message.asBytes().begin();
    if (at != nullptr && at >= begin && at < message.asBytes().end()) {
      const std::size_t table = input_bytes - message.asBytes().size();
      error = PackageError::capnp(*error.capnp_kind(), error.message(), table + static_cast<std::uint64_t>(at - begin));
    }
    raise(std::move(error));
  }
}

// A step's metadata entry and exchange activity, through the reader of
// either schema (they share names and layout).
inline constexpr auto walk_metadata = [](auto entry, auto& mode, ProfileMetadata& md) {
  mode.text(entry.getName(), md.name);
  mode.text(entry.getValue(), md.value);
};

inline constexpr auto walk_activity = [](auto activity, auto& mode, ProfileExchangeActivity& a) {
  using Mode = std::remove_reference_t<decltype(mode)>;
  const std::uint16_t activity_kind = enumerant(activity.getKind(), kActivityKindCount);
  if constexpr (Mode::kDecodes) {
    a.kind = static_cast<ProfileExchangeActivityKind>(activity_kind);
    a.start_cycle = activity.getStartCycle();
    a.end_cycle = activity.getEndCycle();
  }
};

// One step, into `step` (a fresh record where it is kept). StepReader is the
// reader of either schema's step structure; they share names and layout.
template <class Mode, class StepReader>
void walk_step(StepReader r, Mode& m, ProfileStep& step) {
  // Steps are the bulk of a plan-heavy message: a check skips the numbers,
  // which cannot fail.
  if constexpr (Mode::kDecodes) {
    step.local_index = r.getLocalIndex();
    step.phase = r.getPhase();
    step.epoch = r.getEpoch();
  }
  m.text(r.getOperation(), step.operation);
  const std::uint16_t kind = enumerant(r.getKind(), kStepKindCount);
  if constexpr (Mode::kDecodes) step.kind = static_cast<ProfileStepKind>(kind);
  m.text(r.getKernel(), step.kernel);
  walk_list(r.getMetadata(), m, step.metadata, walk_metadata);
  walk_list(r.getExchangeActivities(), m, step.exchange_activities, walk_activity);
  if constexpr (Mode::kDecodes) step.exchange_event_cycles = r.getExchangeEventCycles();
}

}  // namespace vorn_package::detail
