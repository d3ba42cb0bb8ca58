#include "errors.hpp"

namespace vorn_package::python {
namespace {
PyObject* g_package_error = nullptr;
}

void raise(const PackageError& error) {
  py::object type = py::reinterpret_borrow<py::object>(g_package_error);
  py::object instance = type(error.message());
  instance.attr("kind") = to_string(error.kind());
  instance.attr("message") = error.message();
  if (auto value = error.schema_enum_value()) instance.attr("value") = *value;
  if (const Utf8Error* utf8 = error.utf8()) {
    instance.attr("valid_up_to") = utf8->valid_up_to;
    instance.attr("error_len") = utf8->error_len ? py::cast(*utf8->error_len) : py::none();
  }
  if (auto code = error.io_error()) instance.attr("errno") = code->value();
  PyErr_SetObject(g_package_error, instance.ptr());
  throw py::error_already_set();
}

void bind_errors(py::module_& m) {
  g_package_error = PyErr_NewExceptionWithDoc(
      "vorn_package.PackageError",
      "The one error of the library: .kind is Capnp, Io, Utf8, SchemaEnum or Invalid, .message its text.",
      PyExc_Exception, nullptr);
  m.add_object("PackageError", py::handle(g_package_error));
}

}  // namespace vorn_package::python
