// Decoding and encoding of the pieces both schemas share: texts, number
// lists, enumerants, and the step structure, which the package's plans and
// the report's samples lay out identically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <capnp/blob.h>

#include <vorn_package/vorn_package.hpp>

#include "budget.hpp"
#include "guard.hpp"
#include "placement.hpp"
#include "utf8.hpp"

namespace vorn_package::detail {

// A text field: checked as UTF-8, charged, copied.
inline std::string read_text(capnp::Text::Reader text, Budget& budget) {
  std::string_view bytes(text.begin(), text.size());
  if (!is_ascii_text(bytes)) {
    if (auto error = check_utf8(bytes)) throw Failure{PackageError::utf8(*error)};
  }
  budget.charge_text(bytes.size());
  return std::string(bytes);
}

// Texts are passed with their length: no strlen, and no cut at an inner NUL.
inline capnp::Text::Reader as_text(const std::string& s) { return capnp::Text::Reader(s.data(), s.size()); }

template <class T, class ListReader>
std::vector<T> reserve_for(const ListReader& list, Budget& budget) {
  budget.charge_elements<T>(list.size());
  std::vector<T> out;
  out.reserve(list.size());
  return out;
}

template <class ListReader>
std::vector<std::uint32_t> read_u32_list(const ListReader& list, Budget& budget) {
  auto out = reserve_for<std::uint32_t>(list, budget);
  for (std::uint32_t v : list) out.push_back(v);
  return out;
}

// Encodes one step; the order of the setters fixes the order of the objects
// in the message, and so the bytes.
template <class StepBuilder>
void write_step(StepBuilder b, const ProfileStep& step) {
  using KindEnum = decltype(b.getKind());
  using ActivityKindEnum = decltype(b.getExchangeActivities()[0].getKind());
  b.setLocalIndex(step.local_index);
  b.setPhase(step.phase);
  b.setEpoch(step.epoch);
  b.setOperation(as_text(step.operation));
  b.setKind(static_cast<KindEnum>(step.kind));
  b.setKernel(as_text(step.kernel));
  b.setExchangeEventCycles(step.exchange_event_cycles);
  auto metadata = b.initMetadata(static_cast<unsigned>(step.metadata.size()));
  for (unsigned i = 0; i < step.metadata.size(); ++i) {
    auto entry = metadata[i];
    entry.setName(as_text(step.metadata[i].name));
    entry.setValue(as_text(step.metadata[i].value));
  }
  auto activities = b.initExchangeActivities(static_cast<unsigned>(step.exchange_activities.size()));
  for (unsigned i = 0; i < step.exchange_activities.size(); ++i) {
    auto activity = activities[i];
    const ProfileExchangeActivity& a = step.exchange_activities[i];
    activity.setKind(static_cast<ActivityKindEnum>(a.kind));
    activity.setStartCycle(a.start_cycle);
    activity.setEndCycle(a.end_cycle);
  }
}

// The allocations of one step, in the order write_step makes them.
inline void plan_step(SegmentPlan& plan, SegmentPlan::Segment step_segment, const ProfileStep& step) {
  plan.text(step_segment, step.operation.size());
  plan.text(step_segment, step.kernel.size());
  auto metadata = plan.structs(step_segment, step.metadata.size(), 2);
  for (const ProfileMetadata& m : step.metadata) {
    plan.text(metadata, m.name.size());
    plan.text(metadata, m.value.size());
  }
  plan.structs(step_segment, step.exchange_activities.size(), 2);
}

}  // namespace vorn_package::detail
