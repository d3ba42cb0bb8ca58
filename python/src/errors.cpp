#include "errors.hpp"

#include <cerrno>

#include "fault_guard.hpp"

namespace vorn_package::python {
namespace {
PyObject* g_package_error = nullptr;
PyObject* g_io_error = nullptr;  // PackageError and OSError
}

void raise(const PackageError& error, const std::filesystem::path* file, std::optional<std::string_view> note) {
  const auto code = error.io_error();
  PyObject* type_object = code ? g_io_error : g_package_error;
  py::object type = py::reinterpret_borrow<py::object>(type_object);
  py::object instance = code && file ? type(code->value(), error.message(), file->string())
                        : code       ? type(code->value(), error.message())
                                     : type(error.message());
  instance.attr("kind") = to_string(error.kind());
  instance.attr("message") = error.message();
  if (auto value = error.schema_enum_value()) instance.attr("value") = *value;
  if (const Utf8Error* utf8 = error.utf8()) {
    instance.attr("valid_up_to") = utf8->valid_up_to;
    instance.attr("error_len") = utf8->error_len ? py::cast(*utf8->error_len) : py::none();
  }
  if (note) instance.attr("add_note")(py::str(note->data(), note->size()));
  PyErr_SetObject(type_object, instance.ptr());
  throw py::error_already_set();
}

std::uint64_t faults_now() { return absorbed_faults(); }

void raise_if_changed(std::uint64_t before) {
  if (absorbed_faults() == before) return;
  // The file shrank while mapped: what was read of it is not what it held.
  py::object type = py::reinterpret_borrow<py::object>(g_io_error);
  py::object instance = type(EIO, "changed while being read", latest_changed_file());
  instance.attr("kind") = to_string(PackageError::Kind::Io);
  instance.attr("message") = "changed while being read";
  PyErr_SetObject(g_io_error, instance.ptr());
  throw py::error_already_set();
}

void bind_errors(py::module_& m) {
  g_package_error = PyErr_NewExceptionWithDoc(
      "vorn_package.PackageError",
      "The one error of the library: .kind is Capnp, Io, Utf8, SchemaEnum or Invalid, .message its text.",
      PyExc_Exception, nullptr);
  m.add_object("PackageError", py::handle(g_package_error));
  py::tuple bases = py::make_tuple(py::handle(g_package_error), py::handle(PyExc_OSError));
  g_io_error = PyErr_NewExceptionWithDoc(
      "vorn_package.PackageIoError",
      "A PackageError of kind Io, which is also an OSError: .errno, .strerror, and .filename when a file was named.",
      bases.ptr(), nullptr);
  m.add_object("PackageIoError", py::handle(g_io_error));
}

}  // namespace vorn_package::python
