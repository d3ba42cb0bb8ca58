// The vorn_package Python module: the records, the operations, mapped files
// and views of the C++ library, and columnar analysis of profile reports.
//
// Bytes cross into Python without a copy where they can: operations take any
// object with the buffer protocol, and a view's segment data is a read-only
// memoryview whose owner keeps the file mapping (or the viewed object) alive.
// Long operations release the GIL.

#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <sstream>
#include <unordered_map>
#include <variant>

#include <vorn_package/vorn_package.hpp>

namespace py = pybind11;
using namespace vorn_package;

namespace {

// ---------------------------------------------------------------------------
// Errors: vorn_package.PackageError with .kind and .message.

PyObject* g_package_error = nullptr;

// Gives the kind as the text Python sees in .kind, so the spellings are exactly those that
// to_string produces for PackageError::Kind.
const char* kind_name(PackageError::Kind kind) { return to_string(kind); }

// Builds an instance of the registered PackageError class and copies the error's details onto it.
// It then sets that instance as the pending Python error and throws error_already_set, so pybind11
// hands that same instance back to the caller. It creates Python objects and so needs the GIL;
// released() reaches it only after the GIL is taken back.
[[noreturn]] void raise(const PackageError& error) {
  // Borrowed rather than stolen: the global keeps its own reference to the class, and this handle
  // must not drop it when it goes out of scope.
  py::object type = py::reinterpret_borrow<py::object>(g_package_error);
  py::object instance = type(error.message());
  instance.attr("kind") = kind_name(error.kind());
  instance.attr("message") = error.message();
  // The attributes below are set only when the error carries that detail, so Python code should
  // read value, valid_up_to, error_len and errno with a default.
  if (auto value = error.schema_enum_value()) instance.attr("value") = *value;
  if (const Utf8Error* utf8 = error.utf8()) {
    instance.attr("valid_up_to") = utf8->valid_up_to;
    // error_len is optional in Utf8Error; when it is absent the attribute is still set, to None.
    instance.attr("error_len") = utf8->error_len ? py::cast(*utf8->error_len) : py::none();
  }
  // Only the numeric value of the error code is passed on; its category is not.
  if (auto code = error.io_error()) instance.attr("errno") = code->value();
  // Passing the class and a ready instance raises that instance as it is; the throw then unwinds
  // the C++ frames, and pybind11 restores the pending error on return to Python.
  PyErr_SetObject(g_package_error, instance.ptr());
  throw py::error_already_set();
}

// Takes the expected by rvalue so the value is moved out rather than copied; on error it raises
// and does not return.
template <class T>
T unwrap(std::expected<T, PackageError>&& result) {
  if (!result) raise(result.error());
  return std::move(*result);
}

// Overload for operations that return nothing: it only turns an error into PackageError.
inline void unwrap(std::expected<void, PackageError>&& result) {
  if (!result) raise(result.error());
}

// Runs a library operation without the GIL (threads may read files at
// once), then raises its error or returns its value with the GIL held.
template <class F>
auto released(F&& operation) {
  // The lambda is invoked at once, so the release ends at its closing brace. The operation runs
  // without the GIL, and unwrap, which may build Python objects, runs after the GIL is taken back.
  // The operation must therefore touch no Python object.
  auto result = [&] {
    py::gil_scoped_release release;
    return operation();
  }();
  return unwrap(std::move(result));
}

// ---------------------------------------------------------------------------
// Bytes in and out.

// Any object with the buffer protocol, read as contiguous bytes.
struct Bytes {
  // Holding the buffer request keeps the exported memory in place for as long as this lives, which
  // is what lets span() be read without the GIL.
  py::buffer_info info;
  std::span<const std::uint8_t> span() const {
    // size counts items, not bytes, so it is multiplied by itemsize: a buffer of 10 four-byte
    // floats gives a span of 40 bytes.
    return {static_cast<const std::uint8_t*>(info.ptr), static_cast<std::size_t>(info.size * info.itemsize)};
  }
};

Bytes bytes_of(const py::buffer& buffer) {
  // request() asks for a read-only view; the checks below refuse layouts whose bytes are not one
  // run in C order.
  py::buffer_info info = buffer.request();
  if (info.ndim > 1 && !(info.strides.empty())) {
    // Multi-dimensional views must be C-contiguous.
    py::ssize_t expected = info.itemsize;
    // Walks the dimensions from the last one outward; each stride must equal itemsize times all
    // later extents. For shape (2, 3) of 4-byte items the strides must be 4, then 12, otherwise
    // ValueError is raised.
    for (py::ssize_t d = info.ndim - 1; d >= 0; --d) {
      if (info.strides[static_cast<std::size_t>(d)] != expected) throw py::value_error("the buffer is not contiguous");
      expected *= info.shape[static_cast<std::size_t>(d)];
    }
  } else if (info.ndim == 1 && info.strides.size() == 1 && info.strides[0] != info.itemsize) {
    // A one-dimensional view counts as contiguous only if its stride is one item, so data[::2]
    // over bytes, with stride 2, is refused. Buffers without strides and zero-dimensional ones
    // pass with no check.
    throw py::value_error("the buffer is not contiguous");
  }
  // The buffer_info is moved into Bytes, so the request stays open until that Bytes is destroyed.
  return Bytes{std::move(info)};
}

// Copies into a new Python bytes object, so the result no longer depends on the span's storage.
py::bytes to_bytes(std::span<const std::uint8_t> bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Copies any contiguous buffer into an owned vector, for record fields that hold their own bytes.
std::vector<std::uint8_t> to_vector(const py::buffer& buffer) {
  auto span = bytes_of(buffer).span();
  return std::vector<std::uint8_t>(span.begin(), span.end());
}

// Renders a value through its operator<<, which gives records the diagnostic text that __repr__
// returns.
template <class T>
std::string text_of(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Record::read of a mapped file.
template <class Record>
Record read_file(const std::filesystem::path& path) {
  // Mapping and parsing both run without the GIL. The mapping is closed when the lambda returns,
  // so only the record built by Record::read reaches Python. An open failure is returned as the
  // error and raised just like a parse failure.
  return released([&]() -> std::expected<Record, PackageError> {
    auto file = MappedFile::open(path);
    if (!file) return std::unexpected(file.error());
    return Record::read(file->bytes());
  });
}

// ---------------------------------------------------------------------------
// What a view reads: a mapped file, or a Python object's buffer held alive.

struct Source {
  // Monostate only between make_shared and the assignment in source_of. Index 2 pairs a Python
  // object with its open buffer request, so the exporter outlives the request. span() must not be
  // called while the variant is empty, since std::get<2> would throw.
  std::variant<std::monostate, MappedFile, std::pair<py::object, Bytes>> bytes;
  std::span<const std::uint8_t> span() const {
    if (auto* file = std::get_if<MappedFile>(&bytes)) return file->bytes();
    return std::get<2>(bytes).second.span();
  }
  // Dropping the object reference and releasing the buffer request are Python calls, so both are
  // done here under an acquired GIL, leaving empty members for the variant's own destructor.
  // gil_scoped_acquire also works when the thread already holds the GIL.
  ~Source() {
    // The Python object may only be released with the GIL held.
    if (auto* held = std::get_if<2>(&bytes)) {
      py::gil_scoped_acquire gil;
      held->first = py::object();
      held->second.info = py::buffer_info();
    }
  }
};

// A str, or any object with __fspath__, is taken as a path and mapped. Anything else must support
// the buffer protocol, or the cast to py::buffer fails. A bytes object is therefore read as data,
// not as a path.
std::shared_ptr<Source> source_of(const py::object& path_or_bytes) {
  auto source = std::make_shared<Source>();
  if (py::isinstance<py::str>(path_or_bytes) || py::hasattr(path_or_bytes, "__fspath__")) {
    auto path = path_or_bytes.cast<std::filesystem::path>();
    // The mapping is opened without the GIL; a failure raises PackageError before anything is
    // stored.
    source->bytes = released([&] { return MappedFile::open(path); });
  } else {
    // The object itself is stored next to its buffer request, so a view over a bytearray or numpy
    // array keeps that object alive.
    source->bytes = std::pair{path_or_bytes, bytes_of(path_or_bytes.cast<py::buffer>())};
  }
  return source;
}

// A top-level view with its bytes, held together: (owner, the view).
template <class View>
std::pair<std::shared_ptr<const void>, const View*> open_view(const py::object& path_or_bytes) {
  struct Both {
    std::shared_ptr<Source> source;
    View view;
  };
  auto source = source_of(path_or_bytes);
  // View::open reads the source's span without the GIL. If it fails, PackageError is raised before
  // Both exists, and the source is freed with it.
  auto both = std::make_shared<Both>(Both{source, released([&] { return View::open(source->span()); })});
  return {both, &both->view};
}

// A mapped file and what keeps it alive.
template <class View>
struct Owned {
  std::shared_ptr<Source> source;
  std::shared_ptr<View> top;
};

// Any view obtained from a top-level view: it keeps the top-level view (and
// so the bytes) alive for as long as it lives.
template <class V>
struct Held {
  std::shared_ptr<const void> owner;
  V view;
};

// Lets the view type be deduced at each call, so accessors can wrap whatever view they return.
template <class V>
Held<V> held(const std::shared_ptr<const void>& owner, V view) {
  return Held<V>{owner, view};
}

// Read-only bytes whose owner lives as long as any memoryview of them.
struct Span {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
};

// py::cast makes a _Bytes object holding a copy of the Span, with a new reference to owner; the
// memoryview then requests its read-only buffer. The mapping or viewed object thus lives until the
// last memoryview over it is released, whatever becomes of the view it came from.
py::memoryview memoryview_of(const std::shared_ptr<const void>& owner, std::span<const std::uint8_t> bytes) {
  return py::memoryview(py::cast(Span{owner, bytes}));
}

// ---------------------------------------------------------------------------
// Columns of a report: one row per sample, built straight into numpy arrays.

struct Columns {
  std::size_t rows = 0;
  py::array_t<std::uint32_t> physical_tile, local_index, phase, epoch, start_cycle, end_cycle, cycles,
      exchange_event_cycles;
  py::array_t<std::int32_t> operation, kind, kernel;  // category codes
  py::array_t<double> start_us, duration_us;
  // Filled by Interner::take after the last row, so position n is the text of code n.
  std::vector<std::string> operations, kernels;  // categories in order of first appearance
};

// Strings to category codes, in order of first appearance.
class Interner {
 public:
  // try_emplace assigns the next code only to unseen text, which is also appended to order_, so
  // order_[code] gives the text back. "mul", "add", "mul" yields 0, 1, 0 and the order ["mul",
  // "add"]. Keys view the caller's text, not order_, so every string passed in must outlive the
  // Interner.
  std::int32_t code(std::string_view s) {
    auto [it, inserted] = codes_.try_emplace(s, static_cast<std::int32_t>(order_.size()));
    if (inserted) order_.emplace_back(s);
    return it->second;
  }
  // Moves the strings out while codes_ still holds the old codes, so it is called once, after the
  // last code().
  std::vector<std::string> take() { return std::move(order_); }

 private:
  std::unordered_map<std::string_view, std::int32_t> codes_;
  std::vector<std::string> order_;
};

// Fills the columns from anything shaped like a report (records or a view):
// tiles -> samples -> (start, end, step fields). Called without the GIL.
template <class Report, class Fill>
void fill_columns(const Report& report, Columns& c, Fill&& each_tile) {
  // Microseconds per cycle: at 1 GHz, 1e6 / 1e9 gives 0.001, so 2500 cycles become 2.5 µs. A
  // clock_hz of zero gives 0.0, so both time columns are zero instead of a division by zero.
  const double us_per_cycle = report.clock_hz ? 1e6 / static_cast<double>(report.clock_hz) : 0.0;
  auto physical_tile = c.physical_tile.template mutable_unchecked<1>();
  auto local_index = c.local_index.template mutable_unchecked<1>();
  auto phase = c.phase.template mutable_unchecked<1>();
  auto epoch = c.epoch.template mutable_unchecked<1>();
  auto start_cycle = c.start_cycle.template mutable_unchecked<1>();
  auto end_cycle = c.end_cycle.template mutable_unchecked<1>();
  auto cycles = c.cycles.template mutable_unchecked<1>();
  auto exchange = c.exchange_event_cycles.template mutable_unchecked<1>();
  auto operation = c.operation.template mutable_unchecked<1>();
  auto kind = c.kind.template mutable_unchecked<1>();
  auto kernel = c.kernel.template mutable_unchecked<1>();
  auto start_us = c.start_us.template mutable_unchecked<1>();
  auto duration_us = c.duration_us.template mutable_unchecked<1>();
  Interner operations, kernels;
  py::ssize_t row = 0;
  each_tile([&](std::uint32_t tile, std::uint32_t start, std::uint32_t end, std::uint32_t local, std::uint32_t ph,
                std::uint32_t ep, std::string_view op, ProfileStepKind k, std::string_view kn, std::uint32_t ex,
                std::uint64_t timeline_start) {
    // Unsigned subtraction keeps the length right across a wrap: start 4294967290 and end 5 give
    // 11 cycles.
    const std::uint32_t d = end - start;  // counters wrap modulo 2^32
    physical_tile(row) = tile;
    local_index(row) = local;
    phase(row) = ph;
    epoch(row) = ep;
    start_cycle(row) = start;
    end_cycle(row) = end;
    cycles(row) = d;
    exchange(row) = ex;
    // One Interner serves the whole report, so codes follow first appearance across all tiles.
    operation(row) = operations.code(op);
    // The enum's integer value; decoding relies on kKinds listing names in that value order.
    kind(row) = static_cast<std::int32_t>(k);
    kernel(row) = kernels.code(kn);
    // start_us scales the 64-bit position that the tile's SampleTimeline returned for this sample,
    // while duration_us scales the 32-bit difference computed above.
    start_us(row) = static_cast<double>(timeline_start) * us_per_cycle;
    duration_us(row) = static_cast<double>(d) * us_per_cycle;
    ++row;
  });
  // Taken only after every row, so the lists cover every code written.
  c.operations = operations.take();
  c.kernels = kernels.take();
}

// Creates uninitialised arrays of rows entries. numpy allocation needs the GIL, so this runs
// before fill_columns releases it, and fill_columns writes every element.
void allocate(Columns& c, std::size_t rows) {
  c.rows = rows;
  const auto n = static_cast<py::ssize_t>(rows);
  for (auto* a : {&c.physical_tile, &c.local_index, &c.phase, &c.epoch, &c.start_cycle, &c.end_cycle, &c.cycles,
                  &c.exchange_event_cycles}) {
    *a = py::array_t<std::uint32_t>(n);
  }
  for (auto* a : {&c.operation, &c.kind, &c.kernel}) *a = py::array_t<std::int32_t>(n);
  c.start_us = py::array_t<double>(n);
  c.duration_us = py::array_t<double>(n);
}

// The only report field that fill_columns reads, so a record and a view can feed it alike.
struct ReportShape {
  std::uint64_t clock_hz;
};

// Counts rows first, with the GIL held, so the arrays are sized exactly, then fills them with the
// GIL released. An empty report gives zero-length arrays and empty category lists.
Columns columns_of(const ProfileReport& report) {
  Columns c;
  std::size_t rows = 0;
  for (const TileProfile& t : report.tiles) rows += t.samples.size();
  allocate(c, rows);
  py::gil_scoped_release release;
  fill_columns(ReportShape{report.clock_hz}, c, [&](auto&& emit) {
    for (const TileProfile& t : report.tiles) {
      // A fresh timeline per tile, so placement starts over for each tile.
      SampleTimeline line;
      for (const CycleSample& s : t.samples) {
        emit(t.physical_tile, s.start_cycle, s.end_cycle, s.step.local_index, s.step.phase, s.step.epoch,
             s.step.operation, s.step.kind, s.step.kernel, s.step.exchange_event_cycles,
             line.place(s.start_cycle, s.end_cycle));
      }
    }
  });
  return c;
}

// Same columns, read from the view. Counting walks the viewed bytes, so it runs in its own
// GIL-free block that ends before allocate needs the GIL; the fill then releases the GIL a second
// time.
Columns columns_of(const ProfileReportView& report) {
  Columns c;
  std::size_t rows = 0;
  {
    py::gil_scoped_release release;
    for (TileProfileView t : report.tiles()) rows += t.samples().size();
  }
  allocate(c, rows);
  py::gil_scoped_release release;
  fill_columns(ReportShape{report.clock_hz()}, c, [&](auto&& emit) {
    for (TileProfileView t : report.tiles()) {
      const std::uint32_t tile = t.physical_tile();
      SampleTimeline line;
      for (CycleSampleView s : t.samples()) {
        // Start and end are read once from the view, since each is used both for the row and for
        // the timeline.
        const std::uint32_t start = s.start_cycle(), end = s.end_cycle();
        ProfileStepView step = s.step();
        emit(tile, start, end, step.local_index(), step.phase(), step.epoch(), step.operation(), step.kind(),
             step.kernel(), step.exchange_event_cycles(), line.place(start, end));
      }
    }
  });
  return c;
}

// Indexed by kind code, the integer value of ProfileStepKind, so this order must follow that
// enum's values.
const char* const kKinds[] = {"Exchange", "Compute", "Synchronization", "Idle"};

// The categories as a Python list with one str per category.
py::list names(const std::vector<std::string>& strings) {
  py::list out;
  for (const std::string& s : strings) out.append(py::str(s));
  return out;
}

py::list kind_names() {
  py::list out;
  for (const char* k : kKinds) out.append(k);
  return out;
}

// Text columns as object arrays that share one str per category.
py::array decoded(const py::array_t<std::int32_t>& codes, const py::list& categories) {
  py::module_ np = py::module_::import("numpy");
  py::array table = np.attr("array")(categories, py::arg("dtype") = "object");
  return table.attr("take")(codes);
}

// Numeric arrays go into the dict as they are, with no copy; only the three text columns are
// decoded into object arrays.
py::dict to_numpy(Columns c) {
  py::dict d;
  d["physical_tile"] = c.physical_tile;
  d["local_index"] = c.local_index;
  d["phase"] = c.phase;
  d["epoch"] = c.epoch;
  d["operation"] = decoded(c.operation, names(c.operations));
  d["kind"] = decoded(c.kind, kind_names());
  d["kernel"] = decoded(c.kernel, names(c.kernels));
  d["start_cycle"] = c.start_cycle;
  d["end_cycle"] = c.end_cycle;
  d["cycles"] = c.cycles;
  d["exchange_event_cycles"] = c.exchange_event_cycles;
  d["start_us"] = c.start_us;
  d["duration_us"] = c.duration_us;
  return d;
}

// Categorical.from_codes keeps the int32 codes and needs unique categories: the Interner gives
// these for operations and kernels, kKinds for kind. copy=False asks pandas to build the frame
// over the arrays without copying them.
py::object to_pandas(Columns c) {
  py::module_ pd = py::module_::import("pandas");
  py::object from_codes = pd.attr("Categorical").attr("from_codes");
  py::dict d;
  d["physical_tile"] = c.physical_tile;
  d["local_index"] = c.local_index;
  d["phase"] = c.phase;
  d["epoch"] = c.epoch;
  d["operation"] = from_codes(c.operation, names(c.operations));
  d["kind"] = from_codes(c.kind, kind_names());
  d["kernel"] = from_codes(c.kernel, names(c.kernels));
  d["start_cycle"] = c.start_cycle;
  d["end_cycle"] = c.end_cycle;
  d["cycles"] = c.cycles;
  d["exchange_event_cycles"] = c.exchange_event_cycles;
  d["start_us"] = c.start_us;
  d["duration_us"] = c.duration_us;
  return pd.attr("DataFrame")(d, py::arg("copy") = false);
}

// ---------------------------------------------------------------------------
// Binding helpers.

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

// A list of views as a Python sequence.
template <class List, class Element>
void bind_view_list(py::module_& m, const char* name) {
  py::class_<Held<List>>(m, name)
      .def("__len__", [](const Held<List>& l) { return l.view.size(); })
      .def("__getitem__",
           [](const Held<List>& l, py::ssize_t i) {
             const auto n = static_cast<py::ssize_t>(l.view.size());
             // Negative indexes count from the end, as in Python: with 3 elements, -1 becomes 2,
             // and -4 stays negative and raises IndexError.
             if (i < 0) i += n;
             if (i < 0 || i >= n) throw py::index_error("view index out of range");
             // The element shares the list's owner, not the list object, so it stays valid after
             // the list is dropped.
             return held(l.owner, l.view[static_cast<std::size_t>(i)]);
           })
      .def("__iter__", [](const Held<List>& l) {
        // Iteration builds every element into a list first and then iterates that list; each
        // element holds its own reference to the owner.
        py::list items;
        for (std::size_t i = 0; i < l.view.size(); ++i) items.append(held(l.owner, l.view[i]));
        return py::iter(items);
      });
}

// A view's accessor as a method of its Python class: a text becomes a str
// and a list of numbers a list; anything else is returned as it is.
template <class V, class R, bool NoExcept>
auto view_method(R (V::*method)() const noexcept(NoExcept)) {
  return [method](const Held<V>& h) {
    if constexpr (std::is_same_v<R, std::string_view>) {
      const std::string_view text = (h.view.*method)();
      return py::str(text.data(), text.size());
    } else if constexpr (requires(const R& r) { r.to_vector(); }) {
      return (h.view.*method)().to_vector();
    } else {
      return (h.view.*method)();
    }
  };
}

// An accessor that returns a view or a list of views, kept alive by the owner.
template <class V, class R>
auto view_child(R (V::*method)() const noexcept) {
  return [method](const Held<V>& h) { return held(h.owner, (h.view.*method)()); };
}

}  // namespace

// The exception class is created first, because every later raise() builds its instances from
// g_package_error.
PYBIND11_MODULE(_vorn_package, m) {
  m.doc() = "Application packages of the vorn21 accelerator and the profile reports of their runs.";
  // A new class deriving from Exception. kind, message and the optional attributes are set on each
  // raised instance, not declared on the class.
  g_package_error = PyErr_NewExceptionWithDoc(
      "vorn_package.PackageError",
      "The one error of the library: .kind is Capnp, Io, Utf8, SchemaEnum or Invalid, .message its text.",
      PyExc_Exception, nullptr);
  m.add_object("PackageError", py::handle(g_package_error));

  // The exporter behind every memoryview here: one-dimensional unsigned bytes with stride 1 and
  // the readonly flag set. const_cast is only there because buffer_info takes a non-const pointer;
  // the readonly flag stops Python from writing through it.
  py::class_<Span>(m, "_Bytes", py::buffer_protocol()).def_buffer([](const Span& s) {
    return py::buffer_info(const_cast<std::uint8_t*>(s.bytes.data()), 1, py::format_descriptor<std::uint8_t>::format(),
                           1, {static_cast<py::ssize_t>(s.bytes.size())}, {1}, /*readonly=*/true);
  });

  // Fields and accessors of these enum types appear in Python as these enums.
  py::enum_<ProfileStepKind>(m, "ProfileStepKind")
      .value("Exchange", ProfileStepKind::Exchange)
      .value("Compute", ProfileStepKind::Compute)
      .value("Synchronization", ProfileStepKind::Synchronization)
      .value("Idle", ProfileStepKind::Idle);
  py::enum_<ProfileExchangeActivityKind>(m, "ProfileExchangeActivityKind")
      .value("Send", ProfileExchangeActivityKind::Send)
      .value("Receive", ProfileExchangeActivityKind::Receive)
      .value("PartnerBusy", ProfileExchangeActivityKind::PartnerBusy);

  // Records -----------------------------------------------------------------
  // Default-constructed here; keyword construction comes from the fields
  // themselves (vorn_package/__init__.py), so it cannot drift from them.
  m.attr("_RECORDS") = py::list();
  // _RECORDS was set to an empty list just above, as record_class requires. data is a property:
  // reading it copies the segment's bytes into new bytes, and assigning it copies any contiguous
  // buffer into the record.
  record_class<Segment>(m, "Segment")
      .def_readwrite("address", &Segment::address)
      .def_readwrite("memory_size", &Segment::memory_size)
      .def_property(
          "data", [](const Segment& s) { return to_bytes(s.data); },
          [](Segment& s, const py::buffer& data) { s.data = to_vector(data); })
      .def_readwrite("flags", &Segment::flags);
  // List fields convert through pybind11's stl support, so reading one gives a new Python list of
  // copies, and changing that list leaves the record unchanged; assign a whole list instead.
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
            // The Bytes request lives in the lambda's frame, so the buffer stays pinned while
            // parsing runs without the GIL.
            Bytes bytes = bytes_of(data);
            return released([&] { return ProfileReport::read(bytes.span()); });
          },
          py::arg("data"), "A report from any bytes-like object.")
      .def(
          "write",
          [](const ProfileReport& report) {
            // The vector is filled without the GIL and then copied into bytes; on error
            // PackageError is raised and nothing is returned.
            std::vector<std::uint8_t> out;
            released([&] { return report.write(out); });
            return to_bytes(out);
          },
          "The report file's bytes.")
      .def("to_numpy", [](const ProfileReport& r) { return to_numpy(columns_of(r)); },
           "One row per sample: a dict of numpy arrays.")
      .def("to_pandas", [](const ProfileReport& r) { return to_pandas(columns_of(r)); },
           "One row per sample: a DataFrame, operation, kind and kernel categorical.");
  // Application: the record's fields plus the package operations, each run without the GIL and
  // raising PackageError on failure.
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
            // Only an error matters here; on success the Python call returns None.
            released([&] { return app.validate(); });
          },
          "None, or raises PackageError with the first broken rule.")
      .def(
          "tile_image",
          [](const Application& app, std::uint32_t physical_tile) {
            // The tile's image is built without the GIL and copied into a bytes object.
            return to_bytes(released([&] { return app.tile_image(physical_tile); }));
          },
          py::arg("physical_tile"))
      .def(
          "profile_report",
          [](const Application& app, const py::buffer& runtime_output, std::uint64_t clock_hz) {
            // runtime_output stays pinned by bytes for the whole GIL-free call; the result is
            // returned, or its error raised as PackageError.
            Bytes bytes = bytes_of(runtime_output);
            return released([&] { return app.profile_report(bytes.span(), clock_hz); });
          },
          py::arg("runtime_output"), py::arg("clock_hz"));
  // overload_cast selects the binding_size overload that takes a Binding.
  m.def("binding_size", py::overload_cast<const Binding&>(&binding_size), py::arg("binding"));
  m.def(
      "validate_host_batch_ends",
      [](const HostCall& call, const std::string& direction, std::vector<std::uint32_t> ends, std::size_t count) {
        // ends arrives as a vector converted from any Python sequence of integers. This check runs
        // with the GIL held and raises PackageError on failure.
        unwrap(validate_host_batch_ends(call, direction, ends, count));
      },
      py::arg("call"), py::arg("direction"), py::arg("batch_ends"), py::arg("slice_count"));

  // Mapped files and views -----------------------------------------------------
  py::class_<Owned<MappedFile>>(m, "MappedFile")
      .def_static(
          "open",
          [](const std::filesystem::path& path) {
            // The mapping is opened without the GIL and held by a shared_ptr. bytes() gives that
            // same pointer to each memoryview as its owner, so the file is unmapped only after the
            // MappedFile object and all its memoryviews are gone.
            auto mapped = std::make_shared<MappedFile>(released([&] { return MappedFile::open(path); }));
            return Owned<MappedFile>{nullptr, mapped};
          },
          py::arg("path"))
      .def("bytes", [](const Owned<MappedFile>& f) { return memoryview_of(f.top, f.top->bytes()); },
           "The file's bytes: a read-only memoryview that keeps the mapping alive.")
      .def("__len__", [](const Owned<MappedFile>& f) { return f.top->bytes().size(); });

  // Both readers map the file and parse it in one GIL-free step, through read_file.
  m.def("read_package", [](const std::filesystem::path& path) { return read_file<Application>(path); }, py::arg("path"),
        "Application.read of a file, through a mapping.");
  m.def("read_report", [](const std::filesystem::path& path) { return read_file<ProfileReport>(path); },
        py::arg("path"), "ProfileReport.read of a file, through a mapping.");

  // Element views: each keeps its top-level view alive.
  using HSegment = Held<SegmentView>;
  // data() is a memoryview over the segment's bytes where they lie in the file or buffer, with no
  // copy, kept alive by the view's owner.
  py::class_<HSegment>(m, "SegmentView")
      .def("address", view_method(&SegmentView::address))
      .def("memory_size", view_method(&SegmentView::memory_size))
      .def("data", [](const HSegment& h) { return memoryview_of(h.owner, h.view.data()); },
           "The segment's bytes where they lie: a read-only memoryview.")
      .def("flags", view_method(&SegmentView::flags))
      .def("to_record", view_method(&SegmentView::to_record));
  bind_view_list<SegmentViews, SegmentView>(m, "SegmentViews");

  // Child lists such as segments come from view_child, so they share the tile's owner.
  py::class_<Held<TileView>>(m, "TileView")
      .def("physical_tile", view_method(&TileView::physical_tile))
      .def("entry_point", view_method(&TileView::entry_point))
      .def("command_address", view_method(&TileView::command_address))
      .def("diagnostic_address", view_method(&TileView::diagnostic_address))
      .def("segments", view_child(&TileView::segments))
      .def("to_record", view_method(&TileView::to_record));
  bind_view_list<TileViews, TileView>(m, "TileViews");

  py::class_<Held<RegionSliceView>>(m, "RegionSliceView")
      .def("tile", view_method(&RegionSliceView::tile))
      .def("tile_address", view_method(&RegionSliceView::tile_address))
      .def("file_offset", view_method(&RegionSliceView::file_offset))
      .def("size", view_method(&RegionSliceView::size))
      .def("to_record", view_method(&RegionSliceView::to_record));
  bind_view_list<RegionSliceViews, RegionSliceView>(m, "RegionSliceViews");

  py::class_<Held<BindingView>>(m, "BindingView")
      .def("name", view_method(&BindingView::name))
      .def("dtype", view_method(&BindingView::dtype))
      .def("shape", view_method(&BindingView::shape))
      .def("slices", view_child(&BindingView::slices))
      .def("to_record", view_method(&BindingView::to_record));
  bind_view_list<BindingViews, BindingView>(m, "BindingViews");

  py::class_<Held<EntryPointView>>(m, "EntryPointView")
      .def("name", view_method(&EntryPointView::name))
      .def("command", view_method(&EntryPointView::command))
      .def("external_syncs", view_method(&EntryPointView::external_syncs))
      .def("to_record", view_method(&EntryPointView::to_record));
  bind_view_list<EntryPointViews, EntryPointView>(m, "EntryPointViews");

  py::class_<Held<DeviceConfigWriteView>>(m, "DeviceConfigWriteView")
      .def("offset", view_method(&DeviceConfigWriteView::offset))
      .def("value", view_method(&DeviceConfigWriteView::value))
      .def("to_record",
           view_method(&DeviceConfigWriteView::to_record));
  bind_view_list<DeviceConfigWriteViews, DeviceConfigWriteView>(m, "DeviceConfigWriteViews");

  py::class_<Held<DebugSymbolView>>(m, "DebugSymbolView")
      .def("name", view_method(&DebugSymbolView::name))
      .def("address", view_method(&DebugSymbolView::address))
      .def("to_record", view_method(&DebugSymbolView::to_record));
  bind_view_list<DebugSymbolViews, DebugSymbolView>(m, "DebugSymbolViews");

  py::class_<Held<DebugRegionView>>(m, "DebugRegionView")
      .def("physical_tile", view_method(&DebugRegionView::physical_tile))
      .def("address", view_method(&DebugRegionView::address))
      .def("size", view_method(&DebugRegionView::size))
      .def("name", view_method(&DebugRegionView::name))
      .def("to_record", view_method(&DebugRegionView::to_record));
  bind_view_list<DebugRegionViews, DebugRegionView>(m, "DebugRegionViews");

  py::class_<Held<HostPageView>>(m, "HostPageView")
      .def("index", view_method(&HostPageView::index))
      .def("size", view_method(&HostPageView::size))
      .def("to_record", view_method(&HostPageView::to_record));
  bind_view_list<HostPageViews, HostPageView>(m, "HostPageViews");

  py::class_<Held<HostSliceView>>(m, "HostSliceView")
      .def("page", view_method(&HostSliceView::page))
      .def("page_offset", view_method(&HostSliceView::page_offset))
      .def("file_offset", view_method(&HostSliceView::file_offset))
      .def("size", view_method(&HostSliceView::size))
      .def("to_record", view_method(&HostSliceView::to_record));
  bind_view_list<HostSliceViews, HostSliceView>(m, "HostSliceViews");

  py::class_<Held<HostCallView>>(m, "HostCallView")
      .def("name", view_method(&HostCallView::name))
      .def("command", view_method(&HostCallView::command))
      .def("phases", view_method(&HostCallView::phases))
      .def("inputs", view_child(&HostCallView::inputs))
      .def("outputs", view_child(&HostCallView::outputs))
      .def("invocations", view_method(&HostCallView::invocations))
      .def("input_batch_ends", view_method(&HostCallView::input_batch_ends))
      .def("output_batch_ends",
           view_method(&HostCallView::output_batch_ends))
      .def("to_record", view_method(&HostCallView::to_record));
  bind_view_list<HostCallViews, HostCallView>(m, "HostCallViews");

  // HostExchangeView is a single view, not a list element, so no list class is bound for it.
  py::class_<Held<HostExchangeView>>(m, "HostExchangeView")
      .def("startup_mark", view_method(&HostExchangeView::startup_mark))
      .def("command_page", view_method(&HostExchangeView::command_page))
      .def("command_offset", view_method(&HostExchangeView::command_offset))
      .def("pages", view_child(&HostExchangeView::pages))
      .def("attach_order", view_method(&HostExchangeView::attach_order))
      .def("calls", view_child(&HostExchangeView::calls))
      .def("to_record", view_method(&HostExchangeView::to_record));

  py::class_<Held<ProfileMetadataView>>(m, "ProfileMetadataView")
      .def("name", view_method(&ProfileMetadataView::name))
      .def("value", view_method(&ProfileMetadataView::value))
      .def("to_record", view_method(&ProfileMetadataView::to_record));
  bind_view_list<ProfileMetadataViews, ProfileMetadataView>(m, "ProfileMetadataViews");

  py::class_<Held<ProfileExchangeActivityView>>(m, "ProfileExchangeActivityView")
      .def("kind", view_method(&ProfileExchangeActivityView::kind))
      .def("start_cycle",
           view_method(&ProfileExchangeActivityView::start_cycle))
      .def("end_cycle",
           view_method(&ProfileExchangeActivityView::end_cycle))
      .def("to_record",
           view_method(&ProfileExchangeActivityView::to_record));
  bind_view_list<ProfileExchangeActivityViews, ProfileExchangeActivityView>(m, "ProfileExchangeActivityViews");

  py::class_<Held<ProfileStepView>>(m, "ProfileStepView")
      .def("local_index", view_method(&ProfileStepView::local_index))
      .def("phase", view_method(&ProfileStepView::phase))
      .def("epoch", view_method(&ProfileStepView::epoch))
      .def("operation", view_method(&ProfileStepView::operation))
      .def("kind", view_method(&ProfileStepView::kind))
      .def("kernel", view_method(&ProfileStepView::kernel))
      .def("metadata", view_child(&ProfileStepView::metadata))
      .def("exchange_activities",
           view_child(&ProfileStepView::exchange_activities))
      .def("exchange_event_cycles",
           view_method(&ProfileStepView::exchange_event_cycles))
      .def("to_record", view_method(&ProfileStepView::to_record));
  bind_view_list<ProfileStepViews, ProfileStepView>(m, "ProfileStepViews");

  py::class_<Held<TileProfilePlanView>>(m, "TileProfilePlanView")
      .def("physical_tile", view_method(&TileProfilePlanView::physical_tile))
      .def("steps", view_child(&TileProfilePlanView::steps))
      .def("to_record", view_method(&TileProfilePlanView::to_record));
  bind_view_list<TileProfilePlanViews, TileProfilePlanView>(m, "TileProfilePlanViews");

  py::class_<Held<CycleSampleView>>(m, "CycleSampleView")
      .def("step", view_child(&CycleSampleView::step))
      .def("start_cycle", view_method(&CycleSampleView::start_cycle))
      .def("end_cycle", view_method(&CycleSampleView::end_cycle))
      .def("to_record", view_method(&CycleSampleView::to_record));
  bind_view_list<CycleSampleViews, CycleSampleView>(m, "CycleSampleViews");

  py::class_<Held<TileProfileView>>(m, "TileProfileView")
      .def("physical_tile", view_method(&TileProfileView::physical_tile))
      .def("samples", view_child(&TileProfileView::samples))
      .def("to_record", view_method(&TileProfileView::to_record));
  bind_view_list<TileProfileViews, TileProfileView>(m, "TileProfileViews");

  // Top-level views: open(path_or_bytes).
  struct PyPackageView {
    // The type-erased Both allocation from open_view; view points into it and is valid while this
    // lives.
    std::shared_ptr<const void> owner;  // keeps source and view alive
    const PackageView* view;
  };
  py::class_<PyPackageView>(m, "PackageView")
      .def_static(
          "open",
          [](const py::object& path_or_bytes) {
            // A path or a bytes-like object, as source_of decides.
            auto [owner, view] = open_view<PackageView>(path_or_bytes);
            return PyPackageView{owner, view};
          },
          py::arg("path_or_bytes"), "A package read in place from a file path or a bytes-like object.")
      .def("validate",
           [](const PyPackageView& v) {
             released([&] { return v.view->validate(); });
           })
      .def(
          "tile_image",
          [](const PyPackageView& v, std::uint32_t physical_tile) {
            return to_bytes(released([&] { return v.view->tile_image(physical_tile); }));
          },
          py::arg("physical_tile"))
      .def(
          "profile_report",
          [](const PyPackageView& v, const py::buffer& runtime_output, std::uint64_t clock_hz) {
            Bytes bytes = bytes_of(runtime_output);
            return released([&] { return v.view->profile_report(bytes.span(), clock_hz); });
          },
          py::arg("runtime_output"), py::arg("clock_hz"))
      .def("to_application",
           [](const PyPackageView& v) {
             // Builds a full Application record from the view without the GIL.
             return released([&] { return v.view->to_application(); });
           })
      .def("compiler_version",
           [](const PyPackageView& v) { return py::str(v.view->compiler_version().data(), v.view->compiler_version().size()); })
      .def("tiles", [](const PyPackageView& v) { return held(v.owner, v.view->tiles()); })
      .def("inputs", [](const PyPackageView& v) { return held(v.owner, v.view->inputs()); })
      .def("outputs", [](const PyPackageView& v) { return held(v.owner, v.view->outputs()); })
      .def("weights", [](const PyPackageView& v) { return held(v.owner, v.view->weights()); })
      .def("host_exchange", [](const PyPackageView& v) { return held(v.owner, v.view->host_exchange()); })
      .def("entry_points", [](const PyPackageView& v) { return held(v.owner, v.view->entry_points()); })
      .def("device_config_writes", [](const PyPackageView& v) { return held(v.owner, v.view->device_config_writes()); })
      .def("profile_tiles", [](const PyPackageView& v) { return held(v.owner, v.view->profile_tiles()); })
      .def("debug_symbols", [](const PyPackageView& v) { return held(v.owner, v.view->debug_symbols()); })
      .def("debug_regions", [](const PyPackageView& v) { return held(v.owner, v.view->debug_regions()); });

  struct PyReportView {
    // Same holder as PyPackageView, for a report view.
    std::shared_ptr<const void> owner;
    const ProfileReportView* view;
  };
  py::class_<PyReportView>(m, "ProfileReportView")
      .def_static(
          "open",
          [](const py::object& path_or_bytes) {
            auto [owner, view] = open_view<ProfileReportView>(path_or_bytes);
            return PyReportView{owner, view};
          },
          py::arg("path_or_bytes"), "A profile report read in place from a file path or a bytes-like object.")
      .def("schema_version", [](const PyReportView& v) { return v.view->schema_version(); })
      .def("clock_hz", [](const PyReportView& v) { return v.view->clock_hz(); })
      .def("tiles", [](const PyReportView& v) { return held(v.owner, v.view->tiles()); })
      .def("to_report",
           [](const PyReportView& v) {
             // Copies the whole report into records without the GIL.
             return released([&] { return v.view->to_report(); });
           })
      .def("to_numpy", [](const PyReportView& v) { return to_numpy(columns_of(*v.view)); },
           "One row per sample, straight from the file: a dict of numpy arrays.")
      .def("to_pandas", [](const PyReportView& v) { return to_pandas(columns_of(*v.view)); },
           "One row per sample, straight from the file: a DataFrame.");

  // __all__ lists the error and the enums, then every record in the order bound, then the
  // functions and top-level classes. View element classes, _Bytes and _RECORDS stay out of it but
  // remain module attributes.
  py::list all;
  for (const char* name : {"PackageError", "ProfileStepKind", "ProfileExchangeActivityKind"}) all.append(name);
  // Read after every record_class call, so the list is complete here.
  for (py::handle name : m.attr("_RECORDS")) all.append(name);
  for (const char* name : {"binding_size", "validate_host_batch_ends", "MappedFile", "read_package", "read_report",
                           "PackageView", "ProfileReportView"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}
