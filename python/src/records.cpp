// The records with keyword construction (vorn_package/__init__.py), ==,
// repr() in the diagnostic text form and copies; the operations on them; the
// enumerations.

#include <filesystem>
#include <sstream>

#include <pybind11/operators.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <vorn_package/vorn_package.hpp>

#include "buffers.hpp"
#include "errors.hpp"
#include "frames.hpp"
#include "module.hpp"

namespace vorn_package::python {
namespace {

template <class T>
std::string text_of(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Record::read of a mapped file.
template <class Record>
Record read_file(const std::filesystem::path& path) {
  return released([&]() -> std::expected<Record, PackageError> {
    auto file = MappedFile::open(path);
    if (!file) return std::unexpected(file.error());
    return Record::read(file->bytes());
  });
}

// A record class: default construction (vorn_package/__init__.py gives every
// class named in _RECORDS keyword construction from its fields), repr() in
// the diagnostic text form, == by fields.
template <class T>
py::class_<T> record_class(py::module_& m, const char* name) {
  py::class_<T> c(m, name);
  c.def(py::init<>());
  c.def("__repr__", [](const T& v) { return text_of(v); });
  c.def(py::self == py::self);
  c.def(py::self != py::self);
  c.def("__copy__", [](const T& v) { return T(v); });
  c.def("__deepcopy__", [](const T& v, py::dict) { return T(v); });
  c.attr("__hash__") = py::none();
  m.attr("_RECORDS").cast<py::list>().append(name);
  return c;
}

}  // namespace

void bind_records(py::module_& m) {
  // The enumerations, named as the formats name their enumerants.
  py::enum_<ProfileStepKind> step_kind(m, "ProfileStepKind");
  for (std::size_t k = 0; k < kStepKindCount; ++k) step_kind.value(kStepKindNames[k].data(), static_cast<ProfileStepKind>(k));
  py::enum_<ProfileExchangeActivityKind> activity_kind(m, "ProfileExchangeActivityKind");
  for (std::size_t k = 0; k < kActivityKindCount; ++k) {
    activity_kind.value(kActivityKindNames[k].data(), static_cast<ProfileExchangeActivityKind>(k));
  }


  // Default-constructed here; keyword construction comes from the fields
  // themselves (vorn_package/__init__.py), so it cannot drift from them.
    m.attr("_RECORDS") = py::list();
  record_class<Segment>(m, "Segment")
      .def_readwrite("address", &Segment::address)
      .def_readwrite("memory_size", &Segment::memory_size)
      .def_property(
          "data", [](const Segment& s) { return to_bytes(s.data); },
          [](Segment& s, const py::buffer& data) { s.data = to_vector(data); })
      .def_readwrite("flags", &Segment::flags);
  record_class<TileImage>(m, "TileImage")
      .def_readwrite("physical_tile", &TileImage::physical_tile)
      .def_readwrite("entry_point", &TileImage::entry_point)
      .def_readwrite("command_address", &TileImage::command_address)
      .def_readwrite("diagnostic_address", &TileImage::diagnostic_address)
      .def_readwrite("segments", &TileImage::segments);
  record_class<RegionSlice>(m, "RegionSlice")
      .def_readwrite("tile", &RegionSlice::tile)
      .def_readwrite("tile_address", &RegionSlice::tile_address)
      .def_readwrite("file_offset", &RegionSlice::file_offset)
      .def_readwrite("size", &RegionSlice::size);
  record_class<Binding>(m, "Binding")
      .def_readwrite("name", &Binding::name)
      .def_readwrite("dtype", &Binding::dtype)
      .def_readwrite("shape", &Binding::shape)
      .def_readwrite("slices", &Binding::slices);
  record_class<EntryPoint>(m, "EntryPoint")
      .def_readwrite("name", &EntryPoint::name)
      .def_readwrite("command", &EntryPoint::command)
      .def_readwrite("external_syncs", &EntryPoint::external_syncs);
  record_class<DeviceConfigWrite>(m, "DeviceConfigWrite")
      .def_readwrite("offset", &DeviceConfigWrite::offset)
      .def_readwrite("value", &DeviceConfigWrite::value);
  record_class<DebugSymbol>(m, "DebugSymbol")
      .def_readwrite("name", &DebugSymbol::name)
      .def_readwrite("address", &DebugSymbol::address);
  record_class<DebugRegion>(m, "DebugRegion")
      .def_readwrite("physical_tile", &DebugRegion::physical_tile)
      .def_readwrite("address", &DebugRegion::address)
      .def_readwrite("size", &DebugRegion::size)
      .def_readwrite("name", &DebugRegion::name);
  record_class<HostPage>(m, "HostPage")
      .def_readwrite("index", &HostPage::index)
      .def_readwrite("size", &HostPage::size);
  record_class<HostSlice>(m, "HostSlice")
      .def_readwrite("page", &HostSlice::page)
      .def_readwrite("page_offset", &HostSlice::page_offset)
      .def_readwrite("file_offset", &HostSlice::file_offset)
      .def_readwrite("size", &HostSlice::size);
  record_class<HostCall>(m, "HostCall")
      .def_readwrite("name", &HostCall::name)
      .def_readwrite("command", &HostCall::command)
      .def_readwrite("phases", &HostCall::phases)
      .def_readwrite("inputs", &HostCall::inputs)
      .def_readwrite("outputs", &HostCall::outputs)
      .def_readwrite("invocations", &HostCall::invocations)
      .def_readwrite("input_batch_ends", &HostCall::input_batch_ends)
      .def_readwrite("output_batch_ends", &HostCall::output_batch_ends);
  record_class<HostExchange>(m, "HostExchange")
      .def_readwrite("startup_mark", &HostExchange::startup_mark)
      .def_readwrite("command_page", &HostExchange::command_page)
      .def_readwrite("command_offset", &HostExchange::command_offset)
      .def_readwrite("pages", &HostExchange::pages)
      .def_readwrite("attach_order", &HostExchange::attach_order)
      .def_readwrite("calls", &HostExchange::calls);
  record_class<ProfileMetadata>(m, "ProfileMetadata")
      .def_readwrite("name", &ProfileMetadata::name)
      .def_readwrite("value", &ProfileMetadata::value);
  record_class<ProfileExchangeActivity>(m, "ProfileExchangeActivity")
      .def_readwrite("kind", &ProfileExchangeActivity::kind)
      .def_readwrite("start_cycle", &ProfileExchangeActivity::start_cycle)
      .def_readwrite("end_cycle", &ProfileExchangeActivity::end_cycle);
  record_class<ProfileStep>(m, "ProfileStep")
      .def_readwrite("local_index", &ProfileStep::local_index)
      .def_readwrite("phase", &ProfileStep::phase)
      .def_readwrite("epoch", &ProfileStep::epoch)
      .def_readwrite("operation", &ProfileStep::operation)
      .def_readwrite("kind", &ProfileStep::kind)
      .def_readwrite("kernel", &ProfileStep::kernel)
      .def_readwrite("metadata", &ProfileStep::metadata)
      .def_readwrite("exchange_activities", &ProfileStep::exchange_activities)
      .def_readwrite("exchange_event_cycles", &ProfileStep::exchange_event_cycles);
  record_class<TileProfilePlan>(m, "TileProfilePlan")
      .def_readwrite("physical_tile", &TileProfilePlan::physical_tile)
      .def_readwrite("steps", &TileProfilePlan::steps);
  record_class<CycleSample>(m, "CycleSample")
      .def_readwrite("step", &CycleSample::step)
      .def_readwrite("start_cycle", &CycleSample::start_cycle)
      .def_readwrite("end_cycle", &CycleSample::end_cycle);
  record_class<TileProfile>(m, "TileProfile")
      .def_readwrite("physical_tile", &TileProfile::physical_tile)
      .def_readwrite("samples", &TileProfile::samples);
  record_class<ProfileReport>(m, "ProfileReport")
      .def_readwrite("clock_hz", &ProfileReport::clock_hz)
      .def_readwrite("tiles", &ProfileReport::tiles)
      .def_static(
          "read",
          [](const py::buffer& data) {
            Bytes bytes = bytes_of(data);
            return released([&] { return ProfileReport::read(bytes.span()); });
          },
          py::arg("data"), "A report from any bytes-like object.")
      .def(
          "write",
          [](const ProfileReport& report) {
            std::vector<std::uint8_t> out;
            released([&] { return report.write(out); });
            return to_bytes(out);
          },
          "The report file's bytes.")
      .def("to_numpy", [](const ProfileReport& r) { return report_numpy(r); },
           "One row per sample: a dict of numpy arrays.")
      .def("to_pandas", [](const ProfileReport& r) { return report_pandas(r); },
           "One row per sample: a DataFrame, operation, kind and kernel categorical.");
  record_class<Application>(m, "Application")
      .def_readwrite("compiler_version", &Application::compiler_version)
      .def_readwrite("tiles", &Application::tiles)
      .def_readwrite("inputs", &Application::inputs)
      .def_readwrite("outputs", &Application::outputs)
      .def_readwrite("weights", &Application::weights)
      .def_readwrite("host_exchange", &Application::host_exchange)
      .def_readwrite("entry_points", &Application::entry_points)
      .def_readwrite("device_config_writes", &Application::device_config_writes)
      .def_readwrite("profile_tiles", &Application::profile_tiles)
      .def_readwrite("debug_symbols", &Application::debug_symbols)
      .def_readwrite("debug_regions", &Application::debug_regions)
      .def_static(
          "read",
          [](const py::buffer& data) {
            Bytes bytes = bytes_of(data);
            return released([&] { return Application::read(bytes.span()); });
          },
          py::arg("data"), "A validated application from any bytes-like object.")
      .def(
          "write",
          [](const Application& app) {
            std::vector<std::uint8_t> out;
            released([&] { return app.write(out); });
            return to_bytes(out);
          },
          "The package file's bytes (validates first).")
      .def(
          "validate",
          [](const Application& app) {
            released([&] { return app.validate(); });
          },
          "None, or raises PackageError with the first broken rule.")
      .def(
          "tile_image",
          [](const Application& app, std::uint32_t physical_tile) {
            return to_bytes(released([&] { return app.tile_image(physical_tile); }));
          },
          py::arg("physical_tile"))
      .def(
          "profile_report",
          [](const Application& app, const py::buffer& runtime_output, std::uint64_t clock_hz) {
            Bytes bytes = bytes_of(runtime_output);
            return released([&] { return app.profile_report(bytes.span(), clock_hz); });
          },
          py::arg("runtime_output"), py::arg("clock_hz"));
  m.def("binding_size", py::overload_cast<const Binding&>(&binding_size), py::arg("binding"));
  m.def(
      "validate_host_batch_ends",
      [](const HostCall& call, const std::string& direction, std::vector<std::uint32_t> ends, std::size_t count) {
        value_or_raise(validate_host_batch_ends(call, direction, ends, count));
      },
      py::arg("call"), py::arg("direction"), py::arg("batch_ends"), py::arg("slice_count"));


  m.def("read_package", [](const std::filesystem::path& path) { return read_file<Application>(path); }, py::arg("path"),
        "Application.read of a file, through a mapping.");
  m.def("read_report", [](const std::filesystem::path& path) { return read_file<ProfileReport>(path); },
        py::arg("path"), "ProfileReport.read of a file, through a mapping.");

}

}  // namespace vorn_package::python
