// The parts of the module, each binding one concern; the entry (module.cpp)
// calls them in order.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn_package::python {

namespace py = pybind11;

void bind_errors(py::module_& m);   // errors.cpp
void bind_buffers(py::module_& m);  // buffers.cpp
void bind_records(py::module_& m);  // records.cpp: records, their operations, enumerations
void bind_views(py::module_& m);    // views.cpp: mapped files and views
void bind_analysis(py::module_& m); // analysis.cpp: the analyses of runs
void bind_memory(py::module_& m);   // memory.cpp: where each tile's memory goes
void bind_tensors(py::module_& m);  // tensors.cpp: the bindings' tensors, their files, verification

}  // namespace vorn_package::python
