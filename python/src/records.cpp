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
#include "docs.hpp"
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
  std::optional<std::string_view> hint;
  auto record = released_file(path, [&]() -> std::expected<Record, PackageError> {
    auto file = MappedFile::read(path);
    if (!file) return std::unexpected(file.error());
    auto read = Record::read(file->bytes());
    if (!read && std::is_same_v<Record, Application>) hint = wrong_kind_hint(file->bytes(), FileKind::Package);
    return read;
  }, [&] { return hint; });
  return record;
}

// A record class: default construction (vorn_package/__init__.py gives every
// class named in _RECORDS keyword construction from its fields), repr() in
// the diagnostic text form, == by fields; its fields, documented.
template <class T>
class Record : public py::class_<T> {
 public:
  Record(py::module_& m, const char* name) : py::class_<T>(m, name, record_doc(name)), name_(name) {
    this->def(py::init<>(), "A record with every field at its default; keywords set fields by name.");
    this->def("__repr__", [](const T& v) { return text_of(v); });
    this->def(py::self == py::self);
    this->def(py::self != py::self);
    this->def("__copy__", [](const T& v) { return T(v); });
    this->def("__deepcopy__", [](const T& v, py::dict) { return T(v); });
    this->attr("__hash__") = py::none();
    m.attr("_RECORDS").template cast<py::list>().append(name);
  }
  template <class M>
  Record& field(const char* field, M T::*member) {
    this->def_readwrite(field, member, field_doc(name_, field));
    return *this;
  }
  template <class Get, class Set>
  Record& field(const char* field, Get get, Set set) {
    this->def_property(field, get, set, field_doc(name_, field));
    return *this;
  }

 private:
  const char* name_;
};

}  // namespace

void bind_records(py::module_& m) {
  // The enumerations, named as the formats name their enumerants.
  py::enum_<ProfileStepKind> step_kind(m, "ProfileStepKind", "What a tile did during a profiled step.");
  for (std::size_t k = 0; k < kStepKindCount; ++k) step_kind.value(kStepKindNames[k].data(), static_cast<ProfileStepKind>(k));
  py::enum_<ProfileExchangeActivityKind> activity_kind(m, "ProfileExchangeActivityKind",
                                                      "What a tile did during part of an exchange step.");
  for (std::size_t k = 0; k < kActivityKindCount; ++k) {
    activity_kind.value(kActivityKindNames[k].data(), static_cast<ProfileExchangeActivityKind>(k));
  }


  // Default-constructed here; keyword construction comes from the fields
  // themselves (vorn_package/__init__.py), so it cannot drift from them.
  Record<Segment>(m, "Segment")
      .field("address", &Segment::address)
      .field("memory_size", &Segment::memory_size)
      .field(
          "data", [](const Segment& s) { return to_bytes(s.data); },
          [](Segment& s, const py::buffer& data) { s.data = to_vector(data); })
      .field("flags", &Segment::flags);
  Record<TileImage>(m, "TileImage")
      .field("physical_tile", &TileImage::physical_tile)
      .field("entry_point", &TileImage::entry_point)
      .field("command_address", &TileImage::command_address)
      .field("diagnostic_address", &TileImage::diagnostic_address)
      .field("segments", &TileImage::segments);
  Record<RegionSlice>(m, "RegionSlice")
      .field("tile", &RegionSlice::tile)
      .field("tile_address", &RegionSlice::tile_address)
      .field("file_offset", &RegionSlice::file_offset)
      .field("size", &RegionSlice::size);
  Record<Binding>(m, "Binding")
      .field("name", &Binding::name)
      .field("dtype", &Binding::dtype)
      .field("shape", &Binding::shape)
      .field("slices", &Binding::slices);
  Record<EntryPoint>(m, "EntryPoint")
      .field("name", &EntryPoint::name)
      .field("command", &EntryPoint::command)
      .field("external_syncs", &EntryPoint::external_syncs);
  Record<DeviceConfigWrite>(m, "DeviceConfigWrite")
      .field("offset", &DeviceConfigWrite::offset)
      .field("value", &DeviceConfigWrite::value);
  Record<DebugSymbol>(m, "DebugSymbol")
      .field("name", &DebugSymbol::name)
      .field("address", &DebugSymbol::address);
  Record<DebugRegion>(m, "DebugRegion")
      .field("physical_tile", &DebugRegion::physical_tile)
      .field("address", &DebugRegion::address)
      .field("size", &DebugRegion::size)
      .field("name", &DebugRegion::name);
  Record<HostPage>(m, "HostPage")
      .field("index", &HostPage::index)
      .field("size", &HostPage::size);
  Record<HostSlice>(m, "HostSlice")
      .field("page", &HostSlice::page)
      .field("page_offset", &HostSlice::page_offset)
      .field("file_offset", &HostSlice::file_offset)
      .field("size", &HostSlice::size);
  Record<HostCall>(m, "HostCall")
      .field("name", &HostCall::name)
      .field("command", &HostCall::command)
      .field("phases", &HostCall::phases)
      .field("inputs", &HostCall::inputs)
      .field("outputs", &HostCall::outputs)
      .field("invocations", &HostCall::invocations)
      .field("input_batch_ends", &HostCall::input_batch_ends)
      .field("output_batch_ends", &HostCall::output_batch_ends);
  Record<HostExchange>(m, "HostExchange")
      .field("startup_mark", &HostExchange::startup_mark)
      .field("command_page", &HostExchange::command_page)
      .field("command_offset", &HostExchange::command_offset)
      .field("pages", &HostExchange::pages)
      .field("attach_order", &HostExchange::attach_order)
      .field("calls", &HostExchange::calls);
  Record<ProfileMetadata>(m, "ProfileMetadata")
      .field("name", &ProfileMetadata::name)
      .field("value", &ProfileMetadata::value);
  Record<ProfileExchangeActivity>(m, "ProfileExchangeActivity")
      .field("kind", &ProfileExchangeActivity::kind)
      .field("start_cycle", &ProfileExchangeActivity::start_cycle)
      .field("end_cycle", &ProfileExchangeActivity::end_cycle);
  Record<ProfileStep>(m, "ProfileStep")
      .field("local_index", &ProfileStep::local_index)
      .field("phase", &ProfileStep::phase)
      .field("epoch", &ProfileStep::epoch)
      .field("operation", &ProfileStep::operation)
      .field("kind", &ProfileStep::kind)
      .field("kernel", &ProfileStep::kernel)
      .field("metadata", &ProfileStep::metadata)
      .field("exchange_activities", &ProfileStep::exchange_activities)
      .field("exchange_event_cycles", &ProfileStep::exchange_event_cycles);
  Record<TileProfilePlan>(m, "TileProfilePlan")
      .field("physical_tile", &TileProfilePlan::physical_tile)
      .field("steps", &TileProfilePlan::steps);
  Record<CycleSample>(m, "CycleSample")
      .field("step", &CycleSample::step)
      .field("start_cycle", &CycleSample::start_cycle)
      .field("end_cycle", &CycleSample::end_cycle)
      .def_property_readonly("cycles", &CycleSample::cycles, kSampleCyclesDoc);
  Record<TileProfile>(m, "TileProfile")
      .field("physical_tile", &TileProfile::physical_tile)
      .field("samples", &TileProfile::samples);
  Record<ProfileReport>(m, "ProfileReport")
      .field("clock_hz", &ProfileReport::clock_hz)
      .field("tiles", &ProfileReport::tiles)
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
  Record<Application>(m, "Application")
      .field("compiler_version", &Application::compiler_version)
      .field("tiles", &Application::tiles)
      .field("inputs", &Application::inputs)
      .field("outputs", &Application::outputs)
      .field("weights", &Application::weights)
      .field("host_exchange", &Application::host_exchange)
      .field("entry_points", &Application::entry_points)
      .field("device_config_writes", &Application::device_config_writes)
      .field("profile_tiles", &Application::profile_tiles)
      .field("debug_symbols", &Application::debug_symbols)
      .field("debug_regions", &Application::debug_regions)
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
          py::arg("physical_tile"),
          "The tile's load image, bytes: from its lowest segment address (the load base) to the end of its highest "
          "segment, zero where no data stands.")
      .def(
          "profile_report",
          [](const Application& app, const py::buffer& runtime_output, std::uint64_t clock_hz) {
            Bytes bytes = bytes_of(runtime_output);
            return released([&] { return app.profile_report(bytes.span(), clock_hz); });
          },
          py::arg("runtime_output"), py::arg("clock_hz"),
          "The ProfileReport of a run: the planned steps paired with the cycle counters of the output binding "
          "CYCLE_BINDING in the runtime output (bytes-like); clock_hz is the counters' frequency in Hz.");
  m.def("binding_size", py::overload_cast<const Binding&>(&binding_size), py::arg("binding"),
        "Bytes of a binding's byte stream: the largest file_offset + size of its slices, 0 without slices.");
  m.def(
      "validate_host_batch_ends",
      [](const HostCall& call, const std::string& direction, std::vector<std::uint32_t> ends, std::size_t count) {
        value_or_raise(validate_host_batch_ends(call, direction, ends, count));
      },
      py::arg("call"), py::arg("direction"), py::arg("batch_ends"), py::arg("slice_count"),
      "None, or raises PackageError unless the batch ends strictly increase and end at slice_count.");


  m.def("read_package", [](const std::filesystem::path& path) { return read_file<Application>(path); }, py::arg("path"),
        "Application.read of a file, through a mapping.");
  m.def("read_report", [](const std::filesystem::path& path) { return read_file<ProfileReport>(path); },
        py::arg("path"), "ProfileReport.read of a file, through a mapping.");

}

}  // namespace vorn_package::python
