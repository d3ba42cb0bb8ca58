// A report's samples as columns, into the caller's buffers: what a page's
// analyses and a Python frame are made of, read from the report once.

#include <vorn_package/timeline.hpp>

#include "analysis/key_codes.hpp"
#include "analysis/samples.hpp"
#include "base/fault_guard.hpp"
#include "base/guard.hpp"

namespace vorn_package {
namespace {

// Each column must be either empty, and then it is skipped, or exactly one value per sample. A
// text column also needs its list of categories.
detail::Result<> check_buffers(std::size_t rows, const SampleColumnBuffers& out) {
  for (std::size_t n : {out.physical_tile.size(), out.local_index.size(), out.phase.size(), out.epoch.size(),
                        out.start_cycle.size(), out.end_cycle.size(), out.cycles.size(),
                        out.exchange_event_cycles.size(), out.kind.size(), out.operation.size(), out.kernel.size(),
                        out.timeline_start.size()}) {
    if (n != 0 && n != rows) return detail::invalid("a column of {} values for {} samples", n, rows);
  }
  if ((!out.operation.empty() && !out.operations) || (!out.kernel.empty() && !out.kernels)) {
    return detail::invalid("a text column without its categories");
  }
  return {};
}

// Each sample as a view reads it, from a view or the records.
template <class F>
void each_sample(const ProfileReportView& report, F&& f) {
  for (TileProfileView tile : report.tiles()) {
    const std::uint32_t t = tile.physical_tile();
    SampleTimeline line;
    for (CycleSampleView s : tile.samples()) {
      const std::uint32_t start = s.start_cycle(), end = s.end_cycle();
      f(t, start, end, s.step(), line.place(start, end));
    }
  }
}

template <class F>
void each_sample(const ProfileReport& report, F&& f) {
  for (const TileProfile& tile : report.tiles) {
    SampleTimeline line;
    for (const CycleSample& s : tile.samples) {
      f(tile.physical_tile, s.start_cycle, s.end_cycle, detail::StepRecord{s.step},
        line.place(s.start_cycle, s.end_cycle));
    }
  }
}

template <class Report>
std::expected<void, PackageError> fill(const Report& report, const SampleColumnBuffers& out) {
  return detail::guarded<detail::Result<>>([&]() -> detail::Result<> {
    const std::size_t rows = sample_count(report);
    if (auto checked = check_buffers(rows, out); !checked) return checked;
    // Codes index the caller's lists of categories, which gain the new texts.
    auto codes_for = [](const std::vector<std::string_view>* categories) {
      // The starting code passed is the list's present size (0 when there is no list), matching
      // the position where new texts are appended after the pass.
      return detail::KeyCodes<std::string_view>(categories ? static_cast<std::uint32_t>(categories->size()) : 0);
    };
    auto operations = codes_for(out.operations), kernels = codes_for(out.kernels);
    std::size_t i = 0;
    bool more = false;  // samples past the rows counted
    each_sample(report, [&](std::uint32_t tile, std::uint32_t start, std::uint32_t end, const auto& step,
                            std::uint64_t placed) {
      // The count and this pass read the same lists; bytes rewritten in
      // between can make them differ, and no value is written past the
      // buffers.
      if (i >= rows) {
        more = true;
        return;
      }
      if (!out.physical_tile.empty()) out.physical_tile[i] = tile;
      if (!out.start_cycle.empty()) out.start_cycle[i] = start;
      if (!out.end_cycle.empty()) out.end_cycle[i] = end;
      // For example, a start of 0xfffffff5 and an end of 7 give 18.
      if (!out.cycles.empty()) out.cycles[i] = end - start;  // counters wrap modulo 2^32
      if (!out.timeline_start.empty()) out.timeline_start[i] = placed;
      if (!out.local_index.empty()) out.local_index[i] = step.local_index();
      if (!out.phase.empty()) out.phase[i] = step.phase();
      if (!out.epoch.empty()) out.epoch[i] = step.epoch();
      if (!out.exchange_event_cycles.empty()) out.exchange_event_cycles[i] = step.exchange_event_cycles();
      if (!out.kind.empty()) out.kind[i] = static_cast<std::int32_t>(step.kind());
      if (!out.operation.empty()) out.operation[i] = static_cast<std::int32_t>(operations(step.operation()));
      if (!out.kernel.empty()) out.kernel[i] = static_cast<std::int32_t>(kernels(step.kernel()));
      ++i;
    });
    // New category texts are appended even when the pass then reports an error.
    if (out.operations) out.operations->insert(out.operations->end(), operations.keys().begin(), operations.keys().end());
    if (out.kernels) out.kernels->insert(out.kernels->end(), kernels.keys().begin(), kernels.keys().end());
    // more catches samples beyond the count, and i != rows catches fewer samples than counted.
    if (more || i != rows) {
      // Only a view reads from message bytes, so only a view has bytes to note.
      if constexpr (std::is_same_v<Report, ProfileReportView>) detail::note_changed_bytes(report.message_bytes().data());
      return detail::invalid("the report's samples changed while they were read");
    }
    return {};
  });
}

}  // namespace

// Adds up the sample lists of all tiles; fill relies on this count to size and check the caller's
// buffers.
std::size_t sample_count(const ProfileReportView& report) noexcept {
  std::size_t rows = 0;
  for (TileProfileView t : report.tiles()) rows += t.samples().size();
  return rows;
}

std::size_t sample_count(const ProfileReport& report) noexcept {
  std::size_t rows = 0;
  for (const TileProfile& t : report.tiles) rows += t.samples.size();
  return rows;
}

std::expected<void, PackageError> fill_sample_columns(const ProfileReportView& report, const SampleColumnBuffers& out) {
  return fill(report, out);
}

std::expected<void, PackageError> fill_sample_columns(const ProfileReport& report, const SampleColumnBuffers& out) {
  return fill(report, out);
}

}  // namespace vorn_package
