// The vorn_package Python module: the records, the operations, mapped files
// and views of the C++ library, and columnar analysis of profile reports.
// Each concern is bound in a file of its own (module.hpp); this is the
// module's entry, with the facts of the formats it shares with Python.

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include <vorn_package/format.hpp>
#include <vorn_package/jobs.hpp>
#include <vorn_package/version.hpp>

#include "frames.hpp"
#include "module.hpp"
#include <vorn_package/mapped_file.hpp>

namespace py = pybind11;
using namespace vorn_package;

PYBIND11_MODULE(_vorn_package, m) {
  using namespace vorn_package::python;
  m.doc() = "Application packages of the vorn21 accelerator and the profile reports of their runs.";
  // Names of records that __init__.py gives keyword construction; filled as
  // the records are bound.
  m.attr("_RECORDS") = py::list();
  bind_errors(m);
  install_fault_guard();  // files shortened under a view raise, never kill the interpreter
  bind_buffers(m);
  bind_records(m);
  bind_views(m);
  bind_analysis(m);
  bind_memory(m);
  bind_tensors(m);

  // The library's threads (results are the same for any number).
  m.def("set_jobs", [](unsigned jobs) { vorn_package::set_jobs(jobs); }, py::arg("jobs"),
        "Threads the library may use for work per tile: 0 (the default) for every core this process may run on, "
        "1 for the calling thread alone. Results are the same whatever the number.");
  m.def("jobs", [] { return vorn_package::jobs(); }, "The threads an operation started now would use.");

  // Facts of the formats, from the library's one statement of them.
  py::list kinds;
  for (std::string_view k : kStepKindNames) kinds.append(py::str(k.data(), k.size()));
  m.attr("STEP_KINDS") = py::tuple(kinds);
  m.attr("CYCLE_BINDING") = py::str(kCycleBinding.data(), kCycleBinding.size());
  m.attr("WHOLE_DEVICE_TILE") = kWholeDeviceTile;
  // The library's version (it may be a shared library other than the one
  // the module was built with).
  const std::string_view version = vorn_package::version();
  m.attr("__version__") = py::str(version.data(), version.size());
  // The columns of a report's frames: (name, dtype, fixed categories).
  m.attr("_COLUMNS") = frame_columns();

  py::list all;
  for (const char* name : {"PackageError", "PackageIoError", "ProfileStepKind", "ProfileExchangeActivityKind"}) {
    all.append(name);
  }
  for (py::handle name : m.attr("_RECORDS")) all.append(name);
  // The views and their sequences, as annotations name them.
  for (const auto& [name, value] : m.attr("__dict__").cast<py::dict>()) {
    const std::string text = name.cast<std::string>();
    if (!text.starts_with("_") && (text.ends_with("View") || text.ends_with("Views")) && text != "PackageView" &&
        text != "ProfileReportView") {
      all.append(name);
    }
  }
  for (const char* name : {"binding_size", "validate_host_batch_ends", "MappedFile", "read_package", "read_report",
                           "PackageView", "ProfileReportView", "file_kind", "set_jobs", "jobs", "STEP_KINDS", "CYCLE_BINDING", "WHOLE_DEVICE_TILE"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}
