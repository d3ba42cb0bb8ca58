#include "frames.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pybind11/numpy.h>

#include <vorn_package/format.hpp>
#include <vorn_package/timeline.hpp>

namespace vorn_package::python {
namespace {

struct Columns {
  std::size_t rows = 0;
  py::array_t<std::uint32_t> physical_tile, local_index, phase, epoch, start_cycle, end_cycle, cycles,
      exchange_event_cycles;
  py::array_t<std::int32_t> operation, kind, kernel;  // category codes
  py::array_t<double> start_us, duration_us;
  std::vector<std::string> operations, kernels;  // categories in order of first appearance
};

// Strings to category codes, in order of first appearance.
class Interner {
 public:
  std::int32_t code(std::string_view s) {
    auto [it, inserted] = codes_.try_emplace(s, static_cast<std::int32_t>(order_.size()));
    if (inserted) order_.emplace_back(s);
    return it->second;
  }
  std::vector<std::string> take() { return std::move(order_); }

 private:
  std::unordered_map<std::string_view, std::int32_t> codes_;
  std::vector<std::string> order_;
};

void allocate(Columns& c, std::size_t rows) {
  c.rows = rows;
  const auto n = static_cast<py::ssize_t>(rows);
  for (auto* a : {&c.physical_tile, &c.local_index, &c.phase, &c.epoch, &c.start_cycle, &c.end_cycle, &c.cycles,
                  &c.exchange_event_cycles}) {
    *a = py::array_t<std::uint32_t>(n);
  }
  for (auto* a : {&c.operation, &c.kind, &c.kernel}) *a = py::array_t<std::int32_t>(n);
  c.start_us = py::array_t<double>(n);
  c.duration_us = py::array_t<double>(n);
}

// Fills the columns from anything shaped like a report (records or a view):
// `each_sample(emit)` calls emit once per sample, tile by tile. Runs
// without the GIL.
template <class EachSample>
void fill_columns(std::uint64_t clock_hz, Columns& c, EachSample&& each_sample) {
  // A run without a clock has no times: NaN, which pandas shows as missing,
  // rather than zeros that read as measured.
  const double us_per_cycle = clock_hz ? 1e6 / static_cast<double>(clock_hz) : std::nan("");
  auto physical_tile = c.physical_tile.mutable_unchecked<1>();
  auto local_index = c.local_index.mutable_unchecked<1>();
  auto phase = c.phase.mutable_unchecked<1>();
  auto epoch = c.epoch.mutable_unchecked<1>();
  auto start_cycle = c.start_cycle.mutable_unchecked<1>();
  auto end_cycle = c.end_cycle.mutable_unchecked<1>();
  auto cycles = c.cycles.mutable_unchecked<1>();
  auto exchange = c.exchange_event_cycles.mutable_unchecked<1>();
  auto operation = c.operation.mutable_unchecked<1>();
  auto kind = c.kind.mutable_unchecked<1>();
  auto kernel = c.kernel.mutable_unchecked<1>();
  auto start_us = c.start_us.mutable_unchecked<1>();
  auto duration_us = c.duration_us.mutable_unchecked<1>();
  Interner operations, kernels;
  py::ssize_t row = 0;
  each_sample([&](std::uint32_t tile, std::uint32_t start, std::uint32_t end, std::uint32_t local, std::uint32_t ph,
                  std::uint32_t ep, std::string_view op, ProfileStepKind k, std::string_view kn, std::uint32_t ex,
                  std::uint64_t timeline_start) {
    const std::uint32_t d = end - start;  // counters wrap modulo 2^32
    physical_tile(row) = tile;
    local_index(row) = local;
    phase(row) = ph;
    epoch(row) = ep;
    start_cycle(row) = start;
    end_cycle(row) = end;
    cycles(row) = d;
    exchange(row) = ex;
    operation(row) = operations.code(op);
    kind(row) = static_cast<std::int32_t>(k);
    kernel(row) = kernels.code(kn);
    start_us(row) = static_cast<double>(timeline_start) * us_per_cycle;
    duration_us(row) = static_cast<double>(d) * us_per_cycle;
    ++row;
  });
  c.operations = operations.take();
  c.kernels = kernels.take();
}

Columns columns_of(const ProfileReport& report) {
  Columns c;
  std::size_t rows = 0;
  for (const TileProfile& t : report.tiles) rows += t.samples.size();
  allocate(c, rows);
  py::gil_scoped_release release;
  fill_columns(report.clock_hz, c, [&](auto&& emit) {
    for (const TileProfile& t : report.tiles) {
      SampleTimeline line;
      for (const CycleSample& s : t.samples) {
        emit(t.physical_tile, s.start_cycle, s.end_cycle, s.step.local_index, s.step.phase, s.step.epoch,
             s.step.operation, s.step.kind, s.step.kernel, s.step.exchange_event_cycles,
             line.place(s.start_cycle, s.end_cycle));
      }
    }
  });
  return c;
}

Columns columns_of(const ProfileReportView& report) {
  Columns c;
  std::size_t rows = 0;
  {
    py::gil_scoped_release release;
    for (TileProfileView t : report.tiles()) rows += t.samples().size();
  }
  allocate(c, rows);
  py::gil_scoped_release release;
  fill_columns(report.clock_hz(), c, [&](auto&& emit) {
    for (TileProfileView t : report.tiles()) {
      const std::uint32_t tile = t.physical_tile();
      SampleTimeline line;
      for (CycleSampleView s : t.samples()) {
        const std::uint32_t start = s.start_cycle(), end = s.end_cycle();
        ProfileStepView step = s.step();
        emit(tile, start, end, step.local_index(), step.phase(), step.epoch(), step.operation(), step.kind(),
             step.kernel(), step.exchange_event_cycles(), line.place(start, end));
      }
    }
  });
  return c;
}

py::list names(const std::vector<std::string>& strings) {
  py::list out;
  for (const std::string& s : strings) out.append(py::str(s));
  return out;
}

py::list step_kind_names() {
  py::list out;
  for (std::string_view k : kStepKindNames) out.append(py::str(k.data(), k.size()));
  return out;
}

enum class Form { Numpy, Pandas };

// A text column: category codes with their categories.
py::object categorical(const py::array_t<std::int32_t>& codes, const py::list& categories, Form form) {
  if (form == Form::Pandas) return py::module_::import("pandas").attr("Categorical").attr("from_codes")(codes, categories);
  // Object arrays that share one str per category.
  py::array table = py::module_::import("numpy").attr("array")(categories, py::arg("dtype") = "object");
  return table.attr("take")(codes);
}

// The columns in their order: name, dtype, and the column from the arrays.
struct Column {
  const char* name;
  const char* dtype;
  bool fixed_categories;  // the step kinds
  py::object (*get)(Columns&, Form);
};

const Column kColumns[] = {
    {"physical_tile", "uint32", false, [](Columns& c, Form) -> py::object { return c.physical_tile; }},
    {"local_index", "uint32", false, [](Columns& c, Form) -> py::object { return c.local_index; }},
    {"phase", "uint32", false, [](Columns& c, Form) -> py::object { return c.phase; }},
    {"epoch", "uint32", false, [](Columns& c, Form) -> py::object { return c.epoch; }},
    {"operation", "category", false,
     [](Columns& c, Form f) { return categorical(c.operation, names(c.operations), f); }},
    {"kind", "category", true, [](Columns& c, Form f) { return categorical(c.kind, step_kind_names(), f); }},
    {"kernel", "category", false, [](Columns& c, Form f) { return categorical(c.kernel, names(c.kernels), f); }},
    {"start_cycle", "uint32", false, [](Columns& c, Form) -> py::object { return c.start_cycle; }},
    {"end_cycle", "uint32", false, [](Columns& c, Form) -> py::object { return c.end_cycle; }},
    {"cycles", "uint32", false, [](Columns& c, Form) -> py::object { return c.cycles; }},
    {"exchange_event_cycles", "uint32", false, [](Columns& c, Form) -> py::object { return c.exchange_event_cycles; }},
    {"start_us", "float64", false, [](Columns& c, Form) -> py::object { return c.start_us; }},
    {"duration_us", "float64", false, [](Columns& c, Form) -> py::object { return c.duration_us; }},
};

py::dict columns_dict(Columns&& c, Form form) {
  py::dict d;
  for (const Column& column : kColumns) d[column.name] = column.get(c, form);
  return d;
}

py::object frame(Columns&& c) {
  return py::module_::import("pandas").attr("DataFrame")(columns_dict(std::move(c), Form::Pandas),
                                                         py::arg("copy") = false);
}

}  // namespace

py::dict report_numpy(const ProfileReport& report) { return columns_dict(columns_of(report), Form::Numpy); }
py::dict report_numpy(const ProfileReportView& report) { return columns_dict(columns_of(report), Form::Numpy); }
py::object report_pandas(const ProfileReport& report) { return frame(columns_of(report)); }
py::object report_pandas(const ProfileReportView& report) { return frame(columns_of(report)); }

py::list frame_columns() {
  py::list out;
  for (const Column& column : kColumns) {
    out.append(py::make_tuple(column.name, column.dtype, column.fixed_categories ? py::object(step_kind_names()) : py::none()));
  }
  return out;
}

}  // namespace vorn_package::python
