// Mapped files and views: a package or a report read in place. A view reads
// like its record: every field a read-only property with the record's name
// (texts as str, number lists as lists, segment data as a read-only
// memoryview into the file), nested views and lists of views likewise, lists
// as Python sequences. Whatever a view hands out keeps its top-level view
// (and so the bytes) alive.

#include <filesystem>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <vorn_package/fields.hpp>
#include <vorn_package/vorn_package.hpp>

#include "buffers.hpp"
#include "docs.hpp"
#include "errors.hpp"
#include "frames.hpp"
#include "module.hpp"
#include "views.hpp"


namespace vorn_package::python {
namespace {

// IsViewList marks ViewList<V> types, so that to_python holds them together with their owner.
template <class T>
struct IsViewList : std::false_type {};
template <class V>
struct IsViewList<ViewList<V>> : std::true_type {};

// A value a view's accessor returns, as Python sees it; typed, so that the
// signatures (and the stubs made from them) say what it is.
template <class R>
auto to_python(const Owner& owner, R&& value) {
  using T = std::remove_cvref_t<R>;
  // The branches are tried in order: text becomes str, bytes become a memoryview tied to owner,
  // anything with to_vector() becomes a copied vector, view lists and struct views are held with
  // owner, and any other value is returned by value. A type that fits several branches takes the
  // first.
  if constexpr (std::is_same_v<T, std::string_view>) {
    return py::str(value.data(), value.size());
  } else if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
    return memoryview_of(owner, value);
  } else if constexpr (requires { value.to_vector(); }) {
    return value.to_vector();
  } else if constexpr (IsViewList<T>::value || std::is_base_of_v<StructView, T>) {
    return held(owner, std::forward<R>(value));
  } else {
    return T(std::forward<R>(value));
  }
}

// The text is quoted and escaped as Python's repr of a str does it; for example a'b is written
// "a'b".
std::string text_repr(std::string_view text) { return py::repr(py::str(text.data(), text.size())).cast<std::string>(); }

// Declared ahead because repr_value calls short_repr for a nested ProfileStepView before the
// definition below.
template <class Record>
std::string short_repr(std::string_view class_name, const typename RecordFields<Record>::View& view);

// A field as a view's short repr shows it: a number (in hex where the
// field is shown so), a text as Python writes it, bytes and lists by their
// count, a step kind by its name, a step by its own short repr.
template <class T>
std::string repr_value(const T& value, FieldDisplay display) {
  // Enums go through the library's to_string, and any other value with size() is shown by its
  // count. Everything else must be formattable by fmt, in hex only where the field's display is
  // Hex; for example 311296 is written 0x4c000.
  if constexpr (std::is_same_v<T, std::string_view>) {
    return text_repr(value);
  } else if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
    return fmt::format("{} bytes", value.size());
  } else if constexpr (std::is_same_v<T, ProfileStepView>) {
    // A step nested in another view is shown by its own short repr rather than by a count.
    return short_repr<ProfileStep>("ProfileStepView", value);
  } else if constexpr (std::is_enum_v<T>) {
    return to_string(value);
  } else if constexpr (requires { value.size(); }) {
    return std::to_string(value.size());
  } else {
    return display == FieldDisplay::Hex ? fmt::format("{:#x}", value) : fmt::format("{}", value);
  }
}

// "SegmentView(address=0x4c000, memory_size=16, data=0 bytes)": the fields
// its record's table names for a short repr, in the record's order.
template <class Record>
std::string short_repr(std::string_view class_name, const typename RecordFields<Record>::View& view) {
  std::string out = fmt::format("{}(", class_name);
  // short_form is padded with spaces and each field name is searched with spaces around it, so
  // only whole names match. With short_form "address memory_size data", ' address ' is found,
  // while a field named size is not, because ' size ' is not inside ' memory_size '.
  const std::string shown = fmt::format(" {} ", RecordFields<Record>::short_form);
  bool first = true;
  for_each_field<Record>([&]<class F>(const F& field) {
    // Fields not named are skipped. The order shown is the record's field order, not the order in
    // short_form.
    if (shown.find(fmt::format(" {} ", field.name)) == std::string::npos) return;
    out += fmt::format("{}{}={}", first ? "" : ", ", field.name, repr_value((view.*F::accessor)(), field.display));
    first = false;
  });
  return out + ")";
}

// The class of an element view, named after its record with "View": a
// documented property per field of the record's field list, to_record(), and
// a short repr.
template <class Record>
class ViewClass : public py::class_<Held<typename RecordFields<Record>::View>> {
 public:
  using V = typename RecordFields<Record>::View;

  ViewClass(py::module_& m, const char* name)
      : py::class_<Held<V>>(
            m, name, fmt::format("{} Read in place from a package or report.", RecordFields<Record>::doc).c_str()) {
    // to_record, every property and __repr__ run inside checked with the view's owner, so each
    // read of the bytes goes through it.
    this->def(
        "to_record", [](const Held<V>& h) { return checked(h.owner, [&] { return h.view.to_record(); }); },
        fmt::format("An owned copy: the {} record.", RecordFields<Record>::name).c_str());
    for_each_field<Record>([&]<class F>(const F& field) {
      this->def_property_readonly(
          field.name.data(),
          [](const Held<V>& h) { return checked(h.owner, [&] { return to_python(h.owner, (h.view.*F::accessor)()); }); },
          field.doc.data());
    });
    // The name is copied into the lambda as a std::string, so the repr does not depend on how long
    // the passed const char* lives.
    this->def("__repr__", [name = std::string(name)](const Held<V>& h) {
      return checked(h.owner, [&] { return short_repr<Record>(name, h.view); });
    });
  }
};

// The fields of a file's top-level view (PyPackageView, PyReportView), from
// its record's field list.
template <class Record, class Class>
void top_level_fields(Class& cls) {
  using Top = typename Class::type;
  // Top-level views hold a pointer to their view, hence ->* where element views use .*.
  for_each_field<Record>([&]<class F>(const F& field) {
    cls.def_property_readonly(
        field.name.data(),
        [](const Top& v) { return checked(v.owner, [&] { return to_python(v.owner, (v.view->*F::accessor)()); }); },
        field.doc.data());
  });
}

// Iterates a list of views, forwards or backwards, keeping it alive.
template <class List>
struct ListIterator {
  // A Held copy of the list, so the iterator keeps the owner alive even after the sequence object
  // is gone.
  Held<List> list;
  std::size_t next;  // forwards: the next index; backwards: one past it
  bool backwards;
};

// A list of views as a Python sequence: len, indices (negative too), slices
// (a list), iteration, reversed, and a repr with its length.
template <class List>
void bind_view_list(py::module_& m, const char* name, const char* element) {
  using H = Held<List>;
  using It = ListIterator<List>;
  py::class_<It>(m, fmt::format("_{}Iterator", name).c_str())
      .def("__iter__", [](It& it) -> It& { return it; })
      .def("__next__", [](It& it) {
        // The size is read again at each step rather than cached when iteration starts.
        const std::size_t n = checked(it.list.owner, [&] { return it.list.view.size(); });
        // Backwards iteration starts at the size and decrements before reading, so with 3 elements
        // it yields 2, 1, 0 and stops when next is 0. Forwards iteration starts at 0, increments
        // after reading, and stops at the size.
        if (it.backwards ? it.next == 0 : it.next >= n) throw py::stop_iteration();
        const std::size_t i = it.backwards ? --it.next : it.next++;
        return held(it.list.owner, it.list.view[i]);
      });
  py::class_<H> cls(m, name, fmt::format("A sequence of {}s, read in place.", element).c_str());
  cls.def("__len__", [](const H& l) { return checked(l.owner, [&] { return l.view.size(); }); })
      .def(
          "__getitem__",
          [element](const H& l, py::ssize_t i) {
            // Negative indices count from the end: with n = 5, -1 becomes 4, while -6 becomes -1
            // and raises IndexError.
            const auto n = static_cast<py::ssize_t>(checked(l.owner, [&] { return l.view.size(); }));
            if (i < 0) i += n;
            if (i < 0 || i >= n) throw py::index_error(fmt::format("{} index out of range", element));
            return held(l.owner, l.view[static_cast<std::size_t>(i)]);
          },
          py::arg("index"))
      .def(
          "__getitem__",
          [](const H& l, const py::slice& slice) {
            std::size_t start = 0, stop = 0, step = 0, count = 0;
            // slice.compute clamps start, stop and step to the length as Python does and gives the
            // count. On failure, such as a step of 0, a Python error is already set, and
            // error_already_set raises it.
            if (!slice.compute(checked(l.owner, [&] { return l.view.size(); }), &start, &stop, &step, &count)) {
              throw py::error_already_set();
            }
            // A slice returns a plain list of held element views, not another sequence object. For
            // example, [1:6:2] of 10 elements gives start 1, step 2 and count 3, so indices 1, 3
            // and 5.
            std::vector<Held<typename std::remove_cvref_t<decltype(l.view[0])>>> items;
            items.reserve(count);
            for (std::size_t k = 0; k < count; ++k) items.push_back(held(l.owner, l.view[start + k * step]));
            return items;
          },
          py::arg("slice"))
      .def("__iter__", [](const H& l) { return It{l, 0, false}; })
      .def("__reversed__", [](const H& l) { return It{l, checked(l.owner, [&] { return l.view.size(); }), true}; })
      .def("__repr__",
           [name](const H& l) { return fmt::format("{}(len={})", name, checked(l.owner, [&] { return l.view.size(); })); });
  // Sequences to isinstance() and to the code that asks.
  py::module_::import("collections.abc").attr("Sequence").attr("register")(cls);
}

}  // namespace

void bind_views(py::module_& m) {
  // close and __exit__ only reset this object's shared pointer, so closed becomes true. Views and
  // memoryviews made from the file hold their own reference, so the bytes stay until those are
  // gone too. Any later access goes through open().
  py::class_<PyMappedFile>(
      m, "MappedFile",
      "A file's bytes, mapped (open) or read into memory (read); a context manager. Views and memoryviews "
      "obtained from it keep the bytes after close().")
      .def_static(
          "open",
          [](const std::filesystem::path& path) {
            // open stores map_file's result as it is, while read wraps MappedFile::read's result
            // in a new shared_ptr; both keep the path text for repr.
            return PyMappedFile{released_file(path, [&] { return map_file(path); }),
                                path.string()};
          },
          py::arg("path"), "A file's bytes, mapped: nothing is read until it is touched.")
      .def_static(
          "read",
          [](const std::filesystem::path& path) {
            return PyMappedFile{std::make_shared<const MappedFile>(released_file(path, [&] { return MappedFile::read(path); })),
                                path.string()};
          },
          py::arg("path"),
          "A file's bytes read into memory: for files another process may shorten or rewrite while they are open.")
      .def(
          "bytes", [](const PyMappedFile& f) { return memoryview_of(f.file, f.open().bytes()); },
          "The file's bytes: a read-only memoryview that keeps them alive.")
      .def("__len__", [](const PyMappedFile& f) { return f.open().bytes().size(); })
      .def_property_readonly(
          "closed", [](const PyMappedFile& f) { return f.file == nullptr; }, "Whether close() was called.")
      .def(
          "close", [](PyMappedFile& f) { f.file.reset(); },
          "Lets the bytes go, once nothing obtained from the file holds them.")
      .def("__enter__", [](PyMappedFile& f) -> PyMappedFile& { return f; }, py::return_value_policy::reference)
      .def(
          "__exit__", [](PyMappedFile& f, const py::args&) { f.file.reset(); },
          "Closes the file at the end of a with block.")
      .def("__repr__", [](const PyMappedFile& f) {
        // After close, repr shows the name and 'closed' instead of a byte count.
        return f.file ? fmt::format("MappedFile({}, {} bytes)", text_repr(f.name), f.file->bytes().size())
                      : fmt::format("MappedFile({}, closed)", text_repr(f.name));
      });

  // Element views -----------------------------------------------------------
  ViewClass<Segment>(m, "SegmentView");
  // Each record's view class is paired with a sequence class named after it with "Views".
  bind_view_list<SegmentViews>(m, "SegmentViews", "SegmentView");

  ViewClass<TileImage>(m, "TileView");
  bind_view_list<TileViews>(m, "TileViews", "TileView");

  ViewClass<RegionSlice>(m, "RegionSliceView");
  bind_view_list<RegionSliceViews>(m, "RegionSliceViews", "RegionSliceView");

  ViewClass<Binding>(m, "BindingView");
  bind_view_list<BindingViews>(m, "BindingViews", "BindingView");

  ViewClass<EntryPoint>(m, "EntryPointView");
  bind_view_list<EntryPointViews>(m, "EntryPointViews", "EntryPointView");

  ViewClass<DeviceConfigWrite>(m, "DeviceConfigWriteView");
  bind_view_list<DeviceConfigWriteViews>(m, "DeviceConfigWriteViews", "DeviceConfigWriteView");

  ViewClass<DebugSymbol>(m, "DebugSymbolView");
  bind_view_list<DebugSymbolViews>(m, "DebugSymbolViews", "DebugSymbolView");

  ViewClass<DebugRegion>(m, "DebugRegionView");
  bind_view_list<DebugRegionViews>(m, "DebugRegionViews", "DebugRegionView");

  ViewClass<HostPage>(m, "HostPageView");
  bind_view_list<HostPageViews>(m, "HostPageViews", "HostPageView");

  ViewClass<HostSlice>(m, "HostSliceView");
  bind_view_list<HostSliceViews>(m, "HostSliceViews", "HostSliceView");

  ViewClass<HostCall>(m, "HostCallView");
  bind_view_list<HostCallViews>(m, "HostCallViews", "HostCallView");

  // HostExchangeView is bound without a sequence class.
  ViewClass<HostExchange>(m, "HostExchangeView");

  ViewClass<ProfileMetadata>(m, "ProfileMetadataView");
  bind_view_list<ProfileMetadataViews>(m, "ProfileMetadataViews", "ProfileMetadataView");

  ViewClass<ProfileExchangeActivity>(m, "ProfileExchangeActivityView");
  bind_view_list<ProfileExchangeActivityViews>(m, "ProfileExchangeActivityViews", "ProfileExchangeActivityView");

  ViewClass<ProfileStep>(m, "ProfileStepView");
  bind_view_list<ProfileStepViews>(m, "ProfileStepViews", "ProfileStepView");

  ViewClass<TileProfilePlan>(m, "TileProfilePlanView");
  bind_view_list<TileProfilePlanViews>(m, "TileProfilePlanViews", "TileProfilePlanView");

  // CycleSampleView adds cycles beside its generated fields, as bind_records does for the
  // CycleSample record.
  ViewClass<CycleSample>(m, "CycleSampleView")
      .def_property_readonly(
          "cycles", [](const Held<CycleSampleView>& h) { return h.view.cycles(); }, kSampleCyclesDoc);
  bind_view_list<CycleSampleViews>(m, "CycleSampleViews", "CycleSampleView");

  ViewClass<TileProfile>(m, "TileProfileView");
  bind_view_list<TileProfileViews>(m, "TileProfileViews", "TileProfileView");

  // Top-level views: open(path_or_bytes) ---------------------------------------
  py::class_<PyPackageView> package_view(m, "PackageView",
                            "An application package read in place: its structure checked when opened, its fields "
                            "read from the bytes where they lie, copying nothing.");
  // The methods mirror Application's: validate, tile_image, profile_report and to_application each
  // run the view's own method through released_view with its owner.
  package_view
      .def_static(
          "open",
          [](const py::object& path_or_bytes) {
            // open_view gives both the owner that backs the bytes and the view; both are kept in
            // the Python object.
            auto [owner, view] = open_view<PackageView>(path_or_bytes);
            return PyPackageView{owner, view};
          },
          py::arg("path_or_bytes"),
          "A package read in place from a path (mapped), a MappedFile, or a bytes-like object (held alive).")
      .def(
          "validate", [](const PyPackageView& v) { released_view(v.owner, [&] { return v.view->validate(); }); },
          "None, or raises PackageError with the first broken rule.")
      .def(
          "tile_image",
          [](const PyPackageView& v, std::uint32_t physical_tile) {
            return to_bytes(released_view(v.owner, [&] { return v.view->tile_image(physical_tile); }));
          },
          py::arg("physical_tile"), "The tile's load image, bytes, as Application.tile_image.")
      .def(
          "profile_report",
          [](const PyPackageView& v, const py::buffer& runtime_output, std::uint64_t clock_hz) {
            Bytes bytes(runtime_output);
            return released_view(v.owner, [&] { return v.view->profile_report(bytes.span(), clock_hz); });
          },
          py::arg("runtime_output"), py::arg("clock_hz"),
          "The ProfileReport of a run, as Application.profile_report makes it; clock_hz is in Hz.")
      .def(
          "to_application",
          [](const PyPackageView& v) { return released_view(v.owner, [&] { return v.view->to_application(); }); },
          "An owned copy: the Application record (not validated).")
      .def("__repr__", [](const PyPackageView& v) {
        return checked(v.owner, [&] {
          return fmt::format("PackageView(tiles={}, compiler_version={})", v.view->tiles().size(),
                             text_repr(v.view->compiler_version()));
        });
      });
  // The fields are added after the methods; a field with the same name as a method would replace
  // it.
  top_level_fields<Application>(package_view);

  // report_field wraps one accessor as a property getter; it is used for schema_version, which is
  // bound apart from the field list.
  auto report_field = [](auto accessor) {
    return [accessor](const PyReportView& v) {
      return checked(v.owner, [&] { return to_python(v.owner, (v.view->*accessor)()); });
    };
  };
  py::class_<PyReportView> report_view(m, "ProfileReportView",
                           "A profile report read in place: its structure checked when opened, its fields read from "
                           "the bytes where they lie, copying nothing.");
  report_view
      .def_static(
          "open",
          [](const py::object& path_or_bytes) {
            auto [owner, view] = open_view<ProfileReportView>(path_or_bytes);
            return PyReportView{owner, view};
          },
          py::arg("path_or_bytes"),
          "A report read in place from a path (mapped), a MappedFile, or a bytes-like object (held alive).")
      .def_property_readonly("schema_version", report_field(&ProfileReportView::schema_version),
                             kReportSchemaVersionDoc)
      .def(
          "to_report", [](const PyReportView& v) { return released_view(v.owner, [&] { return v.view->to_report(); }); },
          "An owned copy: the ProfileReport record.")
      .def(
          "to_numpy", [](const PyReportView& v) { return checked(v.owner, [&] { return report_numpy(*v.view); }); },
          "One row per sample, straight from the file: a dict of numpy arrays (cycles, and start_us and duration_us "
          "in µs).")
      .def(
          "to_pandas", [](const PyReportView& v) { return checked(v.owner, [&] { return report_pandas(*v.view); }); },
          "One row per sample, straight from the file: a DataFrame (cycles, and start_us and duration_us in µs); "
          "operation, kind and kernel categorical.")
      .def("__repr__", [](const PyReportView& v) {
        return checked(v.owner, [&] {
          return fmt::format("ProfileReportView(clock_hz={}, tiles={})", v.view->clock_hz(), v.view->tiles().size());
        });
      });
  // The report view's fields come from ProfileReport's field list, added after its methods as for
  // the package view.
  top_level_fields<ProfileReport>(report_view);

  m.def(
      "file_kind",
      [](const py::object& path_or_bytes) -> py::object {
        // The source may be a path, a MappedFile or a bytes-like object. The kind is decided from
        // its span first, and source->check() runs before any result is returned.
        auto source = source_of(path_or_bytes);
        auto kind = file_kind(source->span());
        source->check();
        // A file of no known kind gives None, not an error.
        if (!kind) return py::none();
        return py::str(to_string(*kind));
      },
      py::arg("path_or_bytes"),
      "'package', 'report', or None: which kind of file a path, a MappedFile or a bytes-like object holds, by the "
      "check the readers and the tool use.");
}

}  // namespace vorn_package::python
