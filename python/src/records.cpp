// The records with keyword construction (vorn_package/__init__.py), ==,
// repr() in the diagnostic text form and copies; the operations on them; the
// enumerations.

#include <filesystem>
#include <sstream>

#include <pybind11/operators.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <vorn_package/fields.hpp>
#include <vorn_package/vorn_package.hpp>

#include "buffers.hpp"
#include "docs.hpp"
#include "errors.hpp"
#include "frames.hpp"
#include "module.hpp"

namespace vorn_package::python {
namespace {

// The text form, a long list (a segment's data) shown by its ends as numpy
// shows a long array: its first and last three past 1000 elements.
template <class T>
std::string text_of(const T& value) {
  std::ostringstream out;
  // The threshold is streamed ahead of the value, so every list that the value's operator<< writes
  // sees it; the whole text is built before it is returned for __repr__.
  out << AbbreviateLists{1000} << value;
  return out.str();
}

// Record::read of a mapped file.
template <class Record>
Record read_file(const std::filesystem::path& path) {
  // hint lives outside the reading lambda so that the second callback given to released_file can
  // hand back what the lambda set; it stays empty when the read succeeds or the record is not an
  // Application.
  std::optional<std::string_view> hint;
  auto record = released_file(path, [&]() -> std::expected<Record, PackageError> {
    // A failure to open or read the file returns its PackageError unchanged, before any record
    // parsing.
    auto file = MappedFile::read(path, StreamExtent::OneMessage);
    if (!file) return std::unexpected(file.error());
    auto read = Record::read(file->bytes());
    // Only a failed Application read asks wrong_kind_hint, with FileKind::Package as the kind
    // expected. This is a runtime condition, not if constexpr, so the call is compiled for
    // ProfileReport too but never runs for it.
    if (!read && std::is_same_v<Record, Application>) hint = wrong_kind_hint(file->bytes(), FileKind::Package);
    return read;
  }, [&] { return hint; });
  return record;
}

// Record::read of a path (str or os.PathLike) or of any bytes-like object.
template <class Record>
Record read_any(const py::object& source) {
  // A str or any object with __fspath__ is taken as a path; everything else goes to the py::buffer
  // cast, which fails for objects that are not buffers.
  if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
    return read_file<Record>(source.cast<std::filesystem::path>());
  }
  // Bytes is built while the GIL is still held; only the parse of its span runs with the GIL
  // released.
  const Bytes bytes(source.cast<py::buffer>());
  auto read = [&] {
    // The GIL is released only for Record::read; the result is a plain C++ value, so no Python
    // object is touched until the GIL is back.
    py::gil_scoped_release release;
    return Record::read(bytes.span());
  }();
  // On failure the error is raised with the same hint rule as a file read: only an Application
  // gets a wrong-kind hint.
  if (!read) {
    std::optional<std::string_view> hint;
    if constexpr (std::is_same_v<Record, Application>) hint = wrong_kind_hint(bytes.span(), FileKind::Package);
    raise(read.error(), nullptr, hint);
  }
  // The record is moved out of the expected rather than copied.
  return std::move(*read);
}

// A record class, made from the record's field list: default construction
// (vorn_package/__init__.py gives every class named in _RECORDS keyword
// construction from its fields), repr() in the diagnostic text form, == by
// fields; every field a documented read-write property (byte data as bytes).
template <class T>
py::class_<T> record_class(py::module_& m) {
  using Fields = RecordFields<T>;
  // The Python class takes its name and docstring from the record's field list, so Python names
  // follow RecordFields<T>::name.
  py::class_<T> cls(m, Fields::name.data(), Fields::doc.data());
  cls.def(py::init<>(), "A record with every field at its default; keywords set fields by name.");
  cls.def("__repr__", [](const T& v) { return text_of(v); });
  cls.def(py::self == py::self);
  cls.def(py::self != py::self);
  cls.def("__copy__", [](const T& v) { return T(v); });
  cls.def("__deepcopy__", [](const T& v, py::dict) { return T(v); });
  // Setting __hash__ to None makes instances unhashable, as Python expects of a mutable type that
  // defines ==.
  cls.attr("__hash__") = py::none();
  // The name goes into the module's _RECORDS list, which module.cpp creates before bind_records
  // runs and later copies into __all__.
  m.attr("_RECORDS").template cast<py::list>().append(Fields::name.data());
  // Byte vectors become bytes properties that accept any buffer on assignment through to_bytes and
  // to_vector; every other member type goes through def_readwrite and pybind11's own conversion of
  // that type.
  for_each_field<T>([&]<class F>(const F& field) {
    using Member = std::remove_cvref_t<decltype(std::declval<T&>().*F::member)>;
    if constexpr (std::is_same_v<Member, std::vector<std::uint8_t>>) {
      cls.def_property(
          field.name.data(), [](const T& v) { return to_bytes(v.*F::member); },
          [](T& v, const py::buffer& data) { v.*F::member = to_vector(data); }, field.doc.data());
    } else {
      cls.def_readwrite(field.name.data(), F::member, field.doc.data());
    }
  });
  return cls;
}

}  // namespace

void bind_records(py::module_& m) {
  // The enumerations, named as the formats name their enumerants.
  py::enum_<ProfileStepKind> step_kind(m, "ProfileStepKind", "What a tile did during a profiled step.");
  // Enumerants are bound by index: the k-th name in kStepKindNames names the value k, so the names
  // table and the enum must keep the same order.
  for (std::size_t k = 0; k < kStepKindCount; ++k) step_kind.value(kStepKindNames[k].data(), static_cast<ProfileStepKind>(k));
  py::enum_<ProfileExchangeActivityKind> activity_kind(m, "ProfileExchangeActivityKind",
                                                      "What a tile did during part of an exchange step.");
  for (std::size_t k = 0; k < kActivityKindCount; ++k) {
    activity_kind.value(kActivityKindNames[k].data(), static_cast<ProfileExchangeActivityKind>(k));
  }


  // Default-constructed here; keyword construction comes from the fields
  // themselves (vorn_package/__init__.py), so it cannot drift from them.
  // The two files' records come last, with their operations.
  for_each_record([&]<class T>() {
    // CycleSample gets a read-only cycles property beside its fields. ProfileReport and
    // Application are skipped here and bound below with their operations, so each record class is
    // registered only once.
    if constexpr (std::is_same_v<T, CycleSample>) {
      record_class<T>(m).def_property_readonly("cycles", &CycleSample::cycles, kSampleCyclesDoc);
    } else if constexpr (!std::is_same_v<T, ProfileReport> && !std::is_same_v<T, Application>) {
      record_class<T>(m);
    }
  });
  record_class<ProfileReport>(m)
      .def_static(
          "read",
          [](const py::buffer& data) {
            Bytes bytes(data);
            return released([&] { return ProfileReport::read(bytes.span()); });
          },
          py::arg("data"), "A report from any bytes-like object.")
      .def(
          "write",
          [](const ProfileReport& report) {
            std::vector<std::uint8_t> out;
            // write fills out; its result goes through released, and only then is out copied into
            // a bytes object.
            released([&] { return report.write(out); });
            return to_bytes(out);
          },
          "The report file's bytes.")
      .def("to_numpy", [](const ProfileReport& r) { return report_numpy(r); },
           "One row per sample: a dict of numpy arrays.")
      .def("to_pandas", [](const ProfileReport& r) { return report_pandas(r); },
           "One row per sample: a DataFrame, operation, kind and kernel categorical.");
  record_class<Application>(m)
      .def_static(
          "read",
          [](const py::buffer& data) {
            Bytes bytes(data);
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
            // Nothing is returned, so Python gets None when validation passes.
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
            Bytes bytes(runtime_output);
            return released([&] { return app.profile_report(bytes.span(), clock_hz); });
          },
          py::arg("runtime_output"), py::arg("clock_hz"),
          "The ProfileReport of a run: the planned steps paired with the cycle counters of the output binding "
          "CYCLE_BINDING in the runtime output (bytes-like); clock_hz is the counters' frequency in Hz.");
  // overload_cast selects the binding_size that takes a const Binding&.
  m.def("binding_size", py::overload_cast<const Binding&>(&binding_size), py::arg("binding"),
        "Bytes of a binding's byte stream: the largest file_offset + size of its slices, 0 without slices.");
  m.def(
      "validate_host_batch_ends",
      [](const HostCall& call, const std::string& direction, std::vector<std::uint32_t> ends, std::size_t count) {
        // batch_ends arrives as a Python list converted to a vector; value_or_raise turns the
        // library's result into None or a raised error.
        value_or_raise(validate_host_batch_ends(call, direction, ends, count));
      },
      py::arg("call"), py::arg("direction"), py::arg("batch_ends"), py::arg("slice_count"),
      "None, or raises PackageError unless the batch ends strictly increase and end at slice_count.");


  // read_package and read_report share read_any and differ only in the record type, so both accept
  // a path or any bytes-like object.
  m.def("read_package", [](const py::object& source) { return read_any<Application>(source); },
        py::arg("path_or_bytes"), "Application.read of a file (a path), or of any bytes-like object.");
  m.def("read_report", [](const py::object& source) { return read_any<ProfileReport>(source); },
        py::arg("path_or_bytes"), "ProfileReport.read of a file (a path), or of any bytes-like object.");

}

}  // namespace vorn_package::python
