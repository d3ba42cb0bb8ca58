// Columns and frames: a profile report as one row per sample, built in C++
// straight into numpy arrays (one allocation per column, texts interned to
// category codes), from the records or from a view of the file.
#pragma once

#include <pybind11/pybind11.h>

#include <vorn_package/records.hpp>
#include <vorn_package/views.hpp>

namespace vorn_package::python {

namespace py = pybind11;

// A dict of numpy arrays (texts as object arrays sharing one str per
// distinct text), or a DataFrame (texts categorical), with the columns of
// frame_columns() in its order.
py::dict report_numpy(const ProfileReport& report);
py::dict report_numpy(const ProfileReportView& report);
py::object report_pandas(const ProfileReport& report);
py::object report_pandas(const ProfileReportView& report);

// The columns, in order: (name, dtype, categories), the categories being a
// list of the fixed ones (the step kinds) or None. The one list of them,
// which the module exposes and vorn_package.dask reads.
py::list frame_columns();

}  // namespace vorn_package::python
