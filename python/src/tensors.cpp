// The bindings' tensors for vorn_package.tensors, with_tensors and
// vorn_package.analysis.verify: the library's, handed over as owned numpy
// arrays (bf16 as uint16, its bits) and taken back from any array of the
// binding's type and shape.

#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <vorn_package/tensors.hpp>
#include <vorn_package/verify.hpp>

#include "buffers.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "result_rows.hpp"
#include "views.hpp"

namespace vorn_package::python {
namespace {

// numpy's type of an element type (bf16, which numpy lacks, as its bits).
py::dtype numpy_dtype(ElementType type) { return py::dtype(std::string(element_type_info(type).numpy)); }

// An owned, writable copy.
py::array array_of(const Tensor& t) {
  // numpy wants signed sizes, so the tensor's unsigned shape is copied into py::ssize_t.
  std::vector<py::ssize_t> shape(t.shape.begin(), t.shape.end());
  // The array is newly allocated with the tensor's numpy dtype, so it owns its memory and never
  // points into the tensor.
  py::array out(numpy_dtype(t.type), shape);
  // An empty tensor skips memcpy. Otherwise the bytes are copied raw, so t.data must already be in
  // C order with numpy's element width.
  if (!t.data.empty()) std::memcpy(out.mutable_data(), t.data.data(), t.data.size());
  return out;
}

// An array as a tensor of `name`: its type from numpy's, a uint16 array read
// as bf16 where the binding is bf16 (`wanted`).
Tensor tensor_of(const std::string& name, const py::handle& value, std::optional<ElementType> wanted) {
  py::module_ np = py::module_::import("numpy");
  // C order, little-endian.
  py::array a = np.attr("ascontiguousarray")(value);
  py::dtype dtype = a.dtype();
  // Only a '>' byte order is converted to '<' and made contiguous again; dtypes reporting '=' or
  // '|' are left as they are.
  if (dtype.attr("byteorder").cast<std::string>() == ">") {
    a = np.attr("ascontiguousarray")(a.attr("astype")(dtype.attr("newbyteorder")("<")));
    dtype = a.dtype();
  }
  const std::string kind(1, dtype.kind());
  const auto size = static_cast<std::size_t>(dtype.itemsize());
  std::optional<ElementType> type;
  // The type is found by matching numpy kind and item size against each library type except bf16.
  // When several types match, the last in kElementTypes wins. Example: a float32 array has kind
  // 'f' and size 4 and takes whichever type's numpy dtype also has them.
  for (ElementType t : kElementTypes) {
    if (t == ElementType::BF16) continue;
    const py::dtype d = numpy_dtype(t);
    if (std::string(1, d.kind()) == kind && static_cast<std::size_t>(d.itemsize()) == size) type = t;
  }
  // A uint16 array becomes bf16 only when the binding asks for bf16; for a binding of unknown type
  // it stays U16.
  if (type == ElementType::U16 && wanted == ElementType::BF16) type = ElementType::BF16;
  // An array whose kind and size match no element type raises ValueError naming the array and its
  // dtype.
  if (!type) {
    throw py::value_error(name + ": an array of dtype " + py::str(dtype).cast<std::string>() +
                          ", which no binding has");
  }
  Tensor t{.name = name, .type = *type};
  // The shape is copied as uint64 and the bytes as they lie in the contiguous array; whether they
  // fit the binding is left to the library call that receives the tensor.
  for (py::ssize_t i = 0; i < a.ndim(); ++i) t.shape.push_back(static_cast<std::uint64_t>(a.shape(i)));
  const auto* bytes = static_cast<const std::uint8_t*>(a.data());
  t.data.assign(bytes, bytes + a.nbytes());
  return t;
}

// The records of a package given as a path, bytes, an Application or a view.
Application records_of(const py::object& package) {
  // An Application is copied out of its Python object. A PackageView is converted with
  // to_application. Anything else is opened as a PackageView first and then converted.
  if (py::isinstance<Application>(package)) return package.cast<Application>();
  if (py::isinstance<PyPackageView>(package)) {
    const PyPackageView& v = package.cast<const PyPackageView&>();
    return released_view(v.owner, [&] { return v.view->to_application(); });
  }
  auto [owner, view] = open_view<PackageView>(package);
  return released_view(owner, [&] { return view->to_application(); });
}

// Runs an operation on the package as the caller gave it: a view's bytes in
// place (checked afterwards), the records, or a path opened as a view.
template <class F>
auto on_package(const py::object& package, F&& operation) {
  // A view runs the operation on its bytes in place and an Application runs it on its records, so
  // operation must accept both; the generic lambdas passed to it do.
  if (py::isinstance<PyPackageView>(package)) {
    const PyPackageView& v = package.cast<const PyPackageView&>();
    return released_view(v.owner, [&] { return operation(*v.view); });
  }
  if (py::isinstance<Application>(package)) {
    const Application& app = package.cast<const Application&>();
    return released([&] { return operation(app); });
  }
  auto [owner, view] = open_view<PackageView>(package);
  return released_view(owner, [&] { return operation(*view); });
}

std::optional<std::span<const std::uint8_t>> bytes_of(const py::object& value, py::buffer_info& info) {
  // None gives no bytes. Otherwise info receives the buffer request and must outlive the returned
  // span, which is why the caller owns it. The length is size * itemsize, e.g. 10 float32 elements
  // give 40 bytes.
  if (value.is_none()) return std::nullopt;
  info = py::buffer(value).request();
  return std::span(static_cast<const std::uint8_t*>(info.ptr), static_cast<std::size_t>(info.size * info.itemsize));
}

// The outputs' element types, by name: what an array of the reference means.
template <class App>
std::map<std::string, ElementType> output_types(const App& app) {
  std::map<std::string, ElementType> out;
  // Keyed by binding name: if two outputs share a name, the later binding's type wins.
  for (const auto& b : app.outputs) out[b.name] = tensor_layout(b).type;
  return out;
}

}  // namespace

void bind_tensors(py::module_& m) {
  m.def(
      "_tensors",
      [](const py::object& package, const py::object& runtime_output) {
        // info is declared before the call, so the span from bytes_of stays backed while
        // binding_tensors reads it.
        py::buffer_info info;
        const auto runtime = bytes_of(runtime_output, info);
        const std::vector<BindingTensor> bindings =
            on_package(package, [&](const auto& app) { return binding_tensors(app, runtime); });
        py::dict out;
        for (const BindingTensor& b : bindings) {
          // Bindings without a tensor are left out of the dict, not given None.
          if (b.tensor) out[py::str(b.name)] = array_of(*b.tensor);
        }
        return out;
      },
      py::arg("package"), py::arg("runtime_output"), "{name: array} of a package's bindings.");
  m.def(
      "_with_tensors",
      [](const py::object& package, const py::dict& arrays) {
        // Only inputs and weights supply types. An array named after an output or an unknown name
        // still becomes a tensor, typed from numpy alone, and with_tensors decides what happens to
        // it.
        Application app = records_of(package);
        std::map<std::string, ElementType> types;
        for (const auto* list : {&app.inputs, &app.weights}) {
          for (const Binding& b : *list) types[b.name] = tensor_layout(b).type;
        }
        std::vector<Tensor> tensors;
        for (auto [name, value] : arrays) {
          const std::string n = py::str(name);
          auto found = types.find(n);
          tensors.push_back(tensor_of(n, value, found == types.end() ? std::nullopt : std::optional(found->second)));
        }
        // The records are moved into with_tensors with the GIL released; app is not used
        // afterwards.
        auto changed = [&] {
          py::gil_scoped_release release;
          return with_tensors(std::move(app), tensors);
        }();
        // A failure becomes ValueError with the library's message, not PackageError.
        if (!changed) throw py::value_error(changed.error().message());
        return std::move(*changed);
      },
      py::arg("package"), py::arg("arrays"), "The package's records with these arrays in its inputs and weights.");
  m.def(
      "_verify",
      [](const py::object& package, const py::object& runtime_output, const py::object& reference, double rtol,
         std::optional<double> atol, const std::string& by) {
        // by is checked before anything is read, so a bad value fails without opening the package.
        const auto key = verify_key(by);
        if (!key) throw py::value_error("by must be 'tensor' or 'tile', not '" + by + "'");
        const Application app = records_of(package);
        std::vector<Tensor> tensors;
        // A dict reference is typed from the package's outputs. Any other reference is cast to a
        // path; there is no bytes-like branch.
        if (py::isinstance<py::dict>(reference)) {
          const auto types = output_types(app);
          for (auto [name, value] : reference.cast<py::dict>()) {
            const std::string n = py::str(name);
            auto found = types.find(n);
            tensors.push_back(tensor_of(n, value, found == types.end() ? std::nullopt : std::optional(found->second)));
          }
        } else {
          // A file: each tensor's name, type and shape checked before its
          // bytes are read.
          const auto path = reference.cast<std::filesystem::path>();
          const auto kind = tensor_file_kind(path.string());
          // Only .npz and .safetensors names are accepted; a .npy path or an unrecognised name
          // raises ValueError before the file is opened.
          if (!kind || *kind == TensorFileKind::Npy) {
            throw py::value_error(path.string() + ": a reference ends in .npz or .safetensors");
          }
          tensors = released_file(path, [&]() -> std::expected<std::vector<Tensor>, PackageError> {
            auto file = MappedFile::read(path);
            if (!file) return std::unexpected(file.error());
            return read_tensor_file(file->bytes(), *kind, reference_tensor_check(app));
          });
        }
        py::buffer_info info;
        const auto runtime = bytes_of(runtime_output, info);
        // runtime_output may be None in the signature, but verify needs it; None raises here,
        // after the reference has been read.
        if (!runtime) throw py::value_error("verify needs the run's runtime output");
        auto v = [&] {
          py::gil_scoped_release release;
          return verify(app, *runtime, tensors, VerifyOptions{.rtol = rtol, .atol = atol});
        }();
        const Verification result = value_or_raise(std::move(v));
        py::dict attrs = facts_dict(result);
        // by chooses which row table is returned; the facts dict is built from the same result
        // either way.
        py::dict rows = key == VerifyKey::Tile ? rows_dict(std::span<const VerifyTileRow>(result.tiles))
                                     : rows_dict(std::span<const VerifyTensorRow>(result.tensors));
        return py::make_tuple(rows, attrs);
      },
      py::arg("package"), py::arg("runtime_output"), py::arg("reference"), py::arg("rtol"), py::arg("atol"),
      py::arg("by"), "(rows, attrs) of a run's outputs checked against a reference.");
}

}  // namespace vorn_package::python
