// The samples an analysis reads, from a report view, the records or a
// frame's columns, each seen as (physical tile, key, kind, cycles). The key
// is the sample's text (std::string_view, valid during the analysis) when
// the analysis groups by text, else its number (std::uint64_t).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <vorn_package/analysis.hpp>
#include <vorn_package/format.hpp>

#include "base/errors.hpp"
#include "base/guard.hpp"

namespace vorn_package::detail {

// The key of a sample whose step is `step` on tile `tile`: K is
// std::string_view for the keys that group by text, std::uint64_t for the
// others.
template <class K, class Step>
K key_of(AnalysisKey by, const Step& step, std::uint32_t tile) {
  if constexpr (std::is_same_v<K, std::string_view>) {
    switch (by) {
      case AnalysisKey::Kernel: return step.kernel();
      case AnalysisKey::Operation: return step.operation();
      default: return kStepKindNames[static_cast<std::size_t>(step.kind())];
    }
  } else {
    switch (by) {
      case AnalysisKey::Phase: return step.phase();
      case AnalysisKey::Epoch: return step.epoch();
      default: return tile;
    }
  }
}

// A key as results hold it, owning its text.
template <class K>
KeyValue key_value(K key) {
  if constexpr (std::is_same_v<K, std::string_view>) {
    return std::string(key);
  } else {
    return key;
  }
}

// A record's step, read as a view's is.
struct StepRecord {
  const ProfileStep& step;
  std::string_view kernel() const { return step.kernel; }
  std::string_view operation() const { return step.operation; }
  ProfileStepKind kind() const { return step.kind; }
  std::uint32_t phase() const { return step.phase; }
  std::uint32_t epoch() const { return step.epoch; }
  std::uint32_t local_index() const { return step.local_index; }
  std::uint32_t exchange_event_cycles() const { return step.exchange_event_cycles; }
};

// f(tile, step, cycles) for every sample, tile by tile; the step is read as
// a view's is (kernel(), operation(), kind(), phase(), epoch()).
template <class F>
void for_each_step(const ProfileReportView& report, F&& f) {
  for (TileProfileView tile : report.tiles()) {
    const std::uint32_t t = tile.physical_tile();
    for (CycleSampleView s : tile.samples()) f(t, s.step(), s.cycles());
  }
}

template <class F>
void for_each_step(const ProfileReport& report, F&& f) {
  for (const TileProfile& tile : report.tiles) {
    for (const CycleSample& s : tile.samples) f(tile.physical_tile, StepRecord{s.step}, s.cycles());
  }
}

// The columns are checked first: equal lengths, codes within their
// categories.
inline Result<> check_columns(const SampleColumns& c) {
  const std::size_t rows = c.cycles.size();
  for (std::size_t n : {c.physical_tile.size(), c.phase.size(), c.epoch.size(), c.kind.size(), c.operation.size(),
                        c.kernel.size()}) {
    if (n != rows) return invalid("sample columns of {} and {} rows", rows, n);
  }
  auto codes = [&](std::span<const std::int32_t> column, std::size_t categories, const char* name) -> Result<> {
    for (std::int32_t code : column) {
      if (code < 0 || static_cast<std::size_t>(code) >= categories) {
        return invalid("{} code {} is not one of its {} categories", name, code, categories);
      }
    }
    return {};
  };
  if (auto r = codes(c.kind, kStepKindCount, "kind"); !r) return r;
  if (auto r = codes(c.operation, c.operations.size(), "operation"); !r) return r;
  return codes(c.kernel, c.kernels.size(), "kernel");
}

// A row of the columns, read as a step is.
struct StepRow {
  const SampleColumns& c;
  std::size_t i;
  std::string_view kernel() const { return c.kernels[static_cast<std::size_t>(c.kernel[i])]; }
  std::string_view operation() const { return c.operations[static_cast<std::size_t>(c.operation[i])]; }
  ProfileStepKind kind() const { return static_cast<ProfileStepKind>(c.kind[i]); }
  std::uint32_t phase() const { return c.phase[i]; }
  std::uint32_t epoch() const { return c.epoch[i]; }
};

// Over checked columns.
template <class F>
void for_each_step(const SampleColumns& c, F&& f) {
  for (std::size_t i = 0; i < c.cycles.size(); ++i) f(c.physical_tile[i], StepRow{c, i}, c.cycles[i]);
}

// The one start of every analysis: `analysis(samples)` over what the source
// reads, columns checked first, behind the library's catch boundary.
template <class T, class Analysis>
std::expected<T, PackageError> analyse(const SampleSource& source, Analysis&& analysis) {
  return source.visit([&](const auto& samples) -> std::expected<T, PackageError> {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(samples)>, SampleColumns>) {
      if (auto checked = check_columns(samples); !checked) return std::unexpected(checked.error());
    }
    return guarded<Result<T>>([&]() -> Result<T> { return analysis(samples); });
  });
}

// f(tile, key, kind, cycles) for every sample, tile by tile.
template <class K, class Source, class F>
void for_each_sample(const Source& source, AnalysisKey by, F&& f) {
  for_each_step(source, [&](std::uint32_t tile, const auto& step, std::uint32_t cycles) {
    f(tile, key_of<K>(by, step, tile), step.kind(), cycles);
  });
}

// Dispatches an analysis over the key's type: `run(std::string_view{})` or
// `run(std::uint64_t{})`, the argument only naming the type.
template <class Run>
auto by_key_type(AnalysisKey by, Run&& run) {
  return groups_by_text(by) ? run(std::string_view{}) : run(std::uint64_t{});
}

}  // namespace vorn_package::detail
