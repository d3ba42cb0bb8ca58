/*
 * Turns a profile report, as records or as a view of its file, into one row per sample in numpy
 * arrays. columns_of asks for the sample count, makes each array once at that length, then lets
 * fill_sample_columns write straight into spans over those arrays with the GIL released, and
 * derives the microsecond columns from each sample's place on its tile's time line. Text columns
 * arrive as int32 codes plus their category lists. kColumns fixes each column's name, order and
 * dtype, and how it becomes a plain array, an object array or a pandas Categorical; report_numpy,
 * report_pandas and frame_columns all read that one table.
 */
#include "frames.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/numpy.h>

#include <vorn_package/format.hpp>
#include <vorn_package/analysis.hpp>

#include "errors.hpp"

namespace vorn_package::python {
namespace {

// The arrays of one report, each `rows` long. The code arrays index into `operations` and
// `kernels`, so codes and lists must come from the same fill.
struct Columns {
  std::size_t rows = 0;
  py::array_t<std::uint32_t> physical_tile, local_index, phase, epoch, start_cycle, end_cycle, cycles,
      exchange_event_cycles;
  py::array_t<std::int32_t> operation, kind, kernel;  // category codes
  py::array_t<double> start_us, duration_us;
  std::vector<std::string> operations, kernels;  // categories in order of first appearance
};

// Makes fresh arrays of `rows` elements. Their contents are left for fill_sample_columns and the
// time loop to write.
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

// A span over the whole numpy buffer, so the library writes into the array itself rather than into
// a copy.
template <class T>
std::span<T> span_of(py::array_t<T>& a) {
  return {a.mutable_data(), static_cast<std::size_t>(a.size())};
}

// The library's columns, written straight into the arrays; the times in µs
// from where each sample lies on its tile's time line.
template <class Report>
Columns columns_of(const Report& report, std::uint64_t clock_hz) {
  Columns c;
  std::size_t rows = 0;
  {
    py::gil_scoped_release release;
    // Only the report is read here, so the count can run without the GIL.
    rows = sample_count(report);
  }
  allocate(c, rows);
  // These views point into the report's own strings. They are copied into owned strings further
  // down, while the report is still alive.
  std::vector<std::string_view> operations, kernels;
  const SampleColumnBuffers out{.physical_tile = span_of(c.physical_tile),
                                .local_index = span_of(c.local_index),
                                .phase = span_of(c.phase),
                                .epoch = span_of(c.epoch),
                                .start_cycle = span_of(c.start_cycle),
                                .end_cycle = span_of(c.end_cycle),
                                .cycles = span_of(c.cycles),
                                .exchange_event_cycles = span_of(c.exchange_event_cycles),
                                .kind = span_of(c.kind),
                                .operation = span_of(c.operation),
                                .kernel = span_of(c.kernel),
                                .operations = &operations,
                                .kernels = &kernels};
  std::expected<void, PackageError> filled;
  {
    py::gil_scoped_release release;
    std::vector<std::uint64_t> placed(rows);
    // A copy of the buffers with timeline_start added. It points at `placed`, which lives only in
    // this block.
    SampleColumnBuffers with_times = out;
    with_times.timeline_start = placed;
    filled = fill_sample_columns(report, with_times);
    // A run without a clock has no times: NaN, which pandas shows as
    // missing, rather than zeros that read as measured.
    const double us_per_cycle = clock_hz ? 1e6 / static_cast<double>(clock_hz) : std::nan("");
    // With clock_hz = 1e9, us_per_cycle is 0.001: a sample placed at cycle 5000 with 250 cycles
    // gets start_us 5.0 and duration_us 0.25.
    double* start_us = c.start_us.mutable_data();
    double* duration_us = c.duration_us.mutable_data();
    const std::uint32_t* cycles = c.cycles.data();
    // The arrays are not yet visible to Python, so writing them without the GIL touches nothing
    // shared. If the fill failed, nothing is computed and the error is raised below.
    for (std::size_t i = 0; filled && i < rows; ++i) {
      start_us[i] = static_cast<double>(placed[i]) * us_per_cycle;
      duration_us[i] = static_cast<double>(cycles[i]) * us_per_cycle;
    }
  }
  // Raised only after the GIL is back, since raising builds Python objects.
  value_or_raise(std::move(filled));
  c.operations.assign(operations.begin(), operations.end());
  c.kernels.assign(kernels.begin(), kernels.end());
  return c;
}

// The record holds clock_hz as a field, while the view reads it through a call.
Columns columns_of(const ProfileReport& report) { return columns_of(report, report.clock_hz); }
Columns columns_of(const ProfileReportView& report) { return columns_of(report, report.clock_hz()); }

py::list names(const std::vector<std::string>& strings) {
  py::list out;
  for (const std::string& s : strings) out.append(py::str(s));
  return out;
}

// The fixed categories of `kind`, whose codes index kStepKindNames in its order.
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

// This order is the order of the dict, of the DataFrame and of frame_columns(). A new column needs
// an entry here as well as in Columns and allocate.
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

// copy=False lets the DataFrame use the arrays built above rather than copies of them.
py::object frame(Columns&& c) {
  return py::module_::import("pandas").attr("DataFrame")(columns_dict(std::move(c), Form::Pandas),
                                                         py::arg("copy") = false);
}

}  // namespace

py::dict report_numpy(const ProfileReport& report) { return columns_dict(columns_of(report), Form::Numpy); }
py::dict report_numpy(const ProfileReportView& report) { return columns_dict(columns_of(report), Form::Numpy); }
py::object report_pandas(const ProfileReport& report) { return frame(columns_of(report)); }
py::object report_pandas(const ProfileReportView& report) { return frame(columns_of(report)); }

// Only `kind` has categories known before a report is read. The other category columns depend on
// the report, so they get None.
py::list frame_columns() {
  py::list out;
  for (const Column& column : kColumns) {
    out.append(py::make_tuple(column.name, column.dtype, column.fixed_categories ? py::object(step_kind_names()) : py::none()));
  }
  return out;
}

}  // namespace vorn_package::python
