// One description of each schema walk serves two purposes: the owned readers
// decode into records (Decode), and the views prove in place that a message
// would decode (Check). A walk is a template over the mode; the mode decides
// what a visited text, blob or list becomes. Both modes obtain every pointer,
// check every text and enumerant, and charge the budget alike, so a view's
// open() fails exactly where the reader fails, with the same error, and its
// work on a message that shares objects is bounded as the reader's memory
// is. Check never reads the bytes of a blob, so a data-heavy package is
// opened without touching its data pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <capnp/blob.h>

#include <vorn_package/records.hpp>

#include "budget.hpp"
#include "guard.hpp"
#include "step_codec.hpp"
#include "utf8.hpp"

namespace vorn_package::detail {

struct Decode {
  Budget& budget;

  std::string text(capnp::Text::Reader t) { return read_text(t, budget); }
  std::vector<std::uint8_t> data(capnp::Data::Reader d) {
    budget.charge(d.size());
    return std::vector<std::uint8_t>(d.begin(), d.end());
  }
  // An empty vector with room for the list's elements.
  template <class T, class ListReader>
  std::vector<T> list(const ListReader& l) {
    return reserve_for<T>(l, budget);
  }
  // The next element of a list made by list(), built in place.
  template <class T>
  T& next(std::vector<T>& v) {
    return v.emplace_back();
  }
  template <class ListReader>
  std::vector<std::uint32_t> numbers(const ListReader& l) {
    return read_u32_list(l, budget);
  }
};

struct Check {
  Budget& budget;

  std::string text(capnp::Text::Reader t) {
    std::string_view bytes(t.begin(), t.size());
    if (auto error = check_utf8(bytes)) throw Failure{PackageError::utf8(*error)};
    budget.charge_text(bytes.size());
    return {};
  }
  std::vector<std::uint8_t> data(capnp::Data::Reader d) {
    budget.charge(d.size());
    return {};
  }
  template <class T, class ListReader>
  std::vector<T> list(const ListReader& l) {
    budget.charge_elements<T>(l.size());
    return {};
  }
  // Elements are built into one scratch record per type and dropped.
  template <class T>
  T& next(std::vector<T>&) {
    thread_local T scratch;
    return scratch;
  }
  template <class ListReader>
  std::vector<std::uint32_t> numbers(const ListReader& l) {
    budget.charge_elements<std::uint32_t>(l.size());
    return {};
  }
};

template <class Enum>
std::uint16_t enum_value(Enum e) {
  return static_cast<std::uint16_t>(e);
}

// A list: room for its elements, then each element built in place by
// `element(reader, mode, record)`.
template <class T, class Mode, class ListReader, class Element>
std::vector<T> walk_list(const ListReader& list, Mode& m, Element element) {
  auto out = m.template list<T>(list);
  for (auto r : list) element(r, m, m.next(out));
  return out;
}

// One step, into `step` (a fresh record where it is kept). StepReader is the
// reader of either schema's step structure; they share names and layout.
template <class Mode, class StepReader>
void walk_step(StepReader r, Mode& m, ProfileStep& step) {
  step.local_index = r.getLocalIndex();
  step.phase = r.getPhase();
  step.epoch = r.getEpoch();
  step.operation = m.text(r.getOperation());
  std::uint16_t kind = enum_value(r.getKind());
  if (kind > 3) throw Failure{PackageError::schema_enum(kind)};
  step.kind = static_cast<ProfileStepKind>(kind);
  step.kernel = m.text(r.getKernel());
  step.metadata = walk_list<ProfileMetadata>(r.getMetadata(), m, [](auto entry, Mode& mode, ProfileMetadata& md) {
    md.name = mode.text(entry.getName());
    md.value = mode.text(entry.getValue());
  });
  step.exchange_activities = walk_list<ProfileExchangeActivity>(
      r.getExchangeActivities(), m, [](auto activity, Mode&, ProfileExchangeActivity& a) {
        std::uint16_t activity_kind = enum_value(activity.getKind());
        if (activity_kind > 2) throw Failure{PackageError::schema_enum(activity_kind)};
        a.kind = static_cast<ProfileExchangeActivityKind>(activity_kind);
        a.start_cycle = activity.getStartCycle();
        a.end_cycle = activity.getEndCycle();
      });
  step.exchange_event_cycles = r.getExchangeEventCycles();
}

}  // namespace vorn_package::detail
