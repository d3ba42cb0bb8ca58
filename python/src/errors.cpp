#include "errors.hpp"

#include <cerrno>
#include <map>
#include <string>

#include <vorn_package/text.hpp>


namespace vorn_package::python {
namespace {
PyObject* g_package_error = nullptr;
PyObject* g_io_error = nullptr;  // PackageError and OSError

// The type of an Io error of this errno: PackageIoError joined with the
// OSError subclass Python gives that errno (FileNotFoundError for ENOENT,
// PermissionError for EACCES, ...), so `except FileNotFoundError` catches it
// as it would an error of open(). It is named as that subclass is (a
// traceback reads "vorn_package.FileNotFoundError: [Errno 2] ..."). Made
// once per errno.
py::object io_type(int code) {
  static std::map<int, py::object>* types = new std::map<int, py::object>();  // lives as long as the module
  if (auto found = types->find(code); found != types->end()) return found->second;
  py::object base = py::type::of(py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_OSError, "is", code, "")));
  py::object type = py::reinterpret_borrow<py::object>(g_io_error);
  if (base.ptr() != PyExc_OSError) {
    const std::string name = "vorn_package." + base.attr("__name__").cast<std::string>();
    py::tuple bases = py::make_tuple(py::handle(g_io_error), base);
    PyObject* made = PyErr_NewException(name.c_str(), bases.ptr(), nullptr);
    if (made == nullptr) throw py::error_already_set();
    type = py::reinterpret_steal<py::object>(made);
  }
  types->emplace(code, type);
  return type;
}


// A text of the library as a Python str: exact where it is UTF-8, and where
// a file's bytes quoted in it are not, each such byte kept as a surrogate
// (it encodes back with "surrogateescape"), never a UnicodeDecodeError.
py::str text_of(std::string_view text) {
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                            "surrogateescape"));
}

}  // namespace

void raise(const PackageError& error, const std::filesystem::path* file, std::optional<std::string_view> note) {
  const auto code = error.io_error();
  py::object type = code ? io_type(code->value()) : py::reinterpret_borrow<py::object>(g_package_error);
  PyObject* type_object = type.ptr();
  // What str() shows, as the tool says it: one line, a damaged file named as
  // such, the file's name first when there is one (an OSError names it
  // after its errno itself).
  std::string shown = terminal_text(describe(error));
  if (file && !code) shown = terminal_text(file->string()) + ": " + shown;
  py::object instance = code && file ? type(code->value(), text_of(shown), file->string())
                        : code       ? type(code->value(), text_of(shown))
                                     : type(text_of(shown));
  instance.attr("kind") = to_string(error.kind());
  instance.attr("message") = text_of(error.message());
  if (auto value = error.schema_enum_value()) instance.attr("value") = *value;
  if (const Utf8Error* utf8 = error.utf8()) {
    instance.attr("valid_up_to") = utf8->valid_up_to;
    instance.attr("error_len") = utf8->error_len ? py::cast(*utf8->error_len) : py::none();
  }
  if (note) instance.attr("add_note")(py::str(note->data(), note->size()));
  PyErr_SetObject(type_object, instance.ptr());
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
