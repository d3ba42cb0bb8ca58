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

#include <vorn_package/vorn_package.hpp>

#include "buffers.hpp"
#include "docs.hpp"
#include "errors.hpp"
#include "frames.hpp"
#include "module.hpp"
#include "views.hpp"

#include "fault_guard.hpp"

namespace vorn_package::python {
namespace {

template <class T>
struct IsViewList : std::false_type {};
template <class V>
struct IsViewList<ViewList<V>> : std::true_type {};

// A value a view's accessor returns, as Python sees it; typed, so that the
// signatures (and the stubs made from them) say what it is.
template <class R>
auto to_python(const std::shared_ptr<const void>& owner, R&& value) {
  using T = std::remove_cvref_t<R>;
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

std::string text_repr(std::string_view text) { return py::repr(py::str(text.data(), text.size())).cast<std::string>(); }

// The class of an element view, named after its record with "View": a
// property per field, to_record(), and a short repr.
template <class V>
class ViewClass : public py::class_<Held<V>> {
 public:
  ViewClass(py::module_& m, const char* name, const char* record)
      : py::class_<Held<V>>(m, name, fmt::format("{} Read in place from a package or report.", record_doc(record)).c_str()),
        record_(record) {
    this->def(
        "to_record", [](const Held<V>& h) { return h.view.to_record(); },
        fmt::format("An owned copy: the {} record.", record).c_str());
  }
  template <class R, bool NoExcept>
  ViewClass& field(const char* name, R (V::*accessor)() const noexcept(NoExcept)) {
    this->def_property_readonly(
        name, [accessor](const Held<V>& h) { return to_python(h.owner, (h.view.*accessor)()); },
        field_doc(record_, name));
    return *this;
  }
  template <class F>
  ViewClass& repr(F&& f) {
    this->def("__repr__", [f](const Held<V>& h) { return f(h.view); });
    return *this;
  }

 private:
  const char* record_;
};

// Iterates a list of views, forwards or backwards, keeping it alive.
template <class List>
struct ListIterator {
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
        const std::size_t n = it.list.view.size();
        if (it.backwards ? it.next == 0 : it.next >= n) throw py::stop_iteration();
        const std::size_t i = it.backwards ? --it.next : it.next++;
        return held(it.list.owner, it.list.view[i]);
      });
  py::class_<H> cls(m, name, fmt::format("A sequence of {}s, read in place.", element).c_str());
  cls.def("__len__", [](const H& l) { return l.view.size(); })
      .def(
          "__getitem__",
          [element](const H& l, py::ssize_t i) {
            const auto n = static_cast<py::ssize_t>(l.view.size());
            if (i < 0) i += n;
            if (i < 0 || i >= n) throw py::index_error(fmt::format("{} index out of range", element));
            return held(l.owner, l.view[static_cast<std::size_t>(i)]);
          },
          py::arg("index"))
      .def(
          "__getitem__",
          [](const H& l, const py::slice& slice) {
            std::size_t start = 0, stop = 0, step = 0, count = 0;
            if (!slice.compute(l.view.size(), &start, &stop, &step, &count)) throw py::error_already_set();
            std::vector<Held<typename std::remove_cvref_t<decltype(l.view[0])>>> items;
            items.reserve(count);
            for (std::size_t k = 0; k < count; ++k) items.push_back(held(l.owner, l.view[start + k * step]));
            return items;
          },
          py::arg("slice"))
      .def("__iter__", [](const H& l) { return It{l, 0, false}; })
      .def("__reversed__", [](const H& l) { return It{l, l.view.size(), true}; })
      .def("__repr__", [name](const H& l) { return fmt::format("{}(len={})", name, l.view.size()); });
  // Sequences to isinstance() and to the code that asks.
  py::module_::import("collections.abc").attr("Sequence").attr("register")(cls);
}

}  // namespace

void bind_views(py::module_& m) {
  py::class_<PyMappedFile>(
      m, "MappedFile",
      "A file's bytes, mapped (open) or read into memory (read); a context manager. Views and memoryviews "
      "obtained from it keep the bytes after close().")
      .def_static(
          "open",
          [](const std::filesystem::path& path) {
            return PyMappedFile{released_file(path, [&] { return map_guarded(path); }),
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
        return f.file ? fmt::format("MappedFile({}, {} bytes)", text_repr(f.name), f.file->bytes().size())
                      : fmt::format("MappedFile({}, closed)", text_repr(f.name));
      });

  // Element views -----------------------------------------------------------
  ViewClass<SegmentView>(m, "SegmentView", "Segment")
      .field("address", &SegmentView::address)
      .field("memory_size", &SegmentView::memory_size)
      .field("data", &SegmentView::data)
      .field("flags", &SegmentView::flags)
      .repr([](const SegmentView& v) {
        return fmt::format("SegmentView(address={:#x}, memory_size={}, data={} bytes)", v.address(), v.memory_size(),
                           v.data().size());
      });
  bind_view_list<SegmentViews>(m, "SegmentViews", "SegmentView");

  ViewClass<TileView>(m, "TileView", "TileImage")
      .field("physical_tile", &TileView::physical_tile)
      .field("entry_point", &TileView::entry_point)
      .field("command_address", &TileView::command_address)
      .field("diagnostic_address", &TileView::diagnostic_address)
      .field("segments", &TileView::segments)
      .repr([](const TileView& v) {
        return fmt::format("TileView(physical_tile={}, segments={})", v.physical_tile(), v.segments().size());
      });
  bind_view_list<TileViews>(m, "TileViews", "TileView");

  ViewClass<RegionSliceView>(m, "RegionSliceView", "RegionSlice")
      .field("tile", &RegionSliceView::tile)
      .field("tile_address", &RegionSliceView::tile_address)
      .field("file_offset", &RegionSliceView::file_offset)
      .field("size", &RegionSliceView::size)
      .repr([](const RegionSliceView& v) {
        return fmt::format("RegionSliceView(tile={}, tile_address={:#x}, file_offset={}, size={})", v.tile(),
                           v.tile_address(), v.file_offset(), v.size());
      });
  bind_view_list<RegionSliceViews>(m, "RegionSliceViews", "RegionSliceView");

  ViewClass<BindingView>(m, "BindingView", "Binding")
      .field("name", &BindingView::name)
      .field("dtype", &BindingView::dtype)
      .field("shape", &BindingView::shape)
      .field("slices", &BindingView::slices)
      .repr([](const BindingView& v) {
        return fmt::format("BindingView(name={}, dtype={}, slices={})", text_repr(v.name()), text_repr(v.dtype()),
                           v.slices().size());
      });
  bind_view_list<BindingViews>(m, "BindingViews", "BindingView");

  ViewClass<EntryPointView>(m, "EntryPointView", "EntryPoint")
      .field("name", &EntryPointView::name)
      .field("command", &EntryPointView::command)
      .field("external_syncs", &EntryPointView::external_syncs)
      .repr([](const EntryPointView& v) {
        return fmt::format("EntryPointView(name={}, command={})", text_repr(v.name()), v.command());
      });
  bind_view_list<EntryPointViews>(m, "EntryPointViews", "EntryPointView");

  ViewClass<DeviceConfigWriteView>(m, "DeviceConfigWriteView", "DeviceConfigWrite")
      .field("offset", &DeviceConfigWriteView::offset)
      .field("value", &DeviceConfigWriteView::value)
      .repr([](const DeviceConfigWriteView& v) {
        return fmt::format("DeviceConfigWriteView(offset={:#x}, value={:#x})", v.offset(), v.value());
      });
  bind_view_list<DeviceConfigWriteViews>(m, "DeviceConfigWriteViews", "DeviceConfigWriteView");

  ViewClass<DebugSymbolView>(m, "DebugSymbolView", "DebugSymbol")
      .field("name", &DebugSymbolView::name)
      .field("address", &DebugSymbolView::address)
      .repr([](const DebugSymbolView& v) {
        return fmt::format("DebugSymbolView(name={}, address={:#x})", text_repr(v.name()), v.address());
      });
  bind_view_list<DebugSymbolViews>(m, "DebugSymbolViews", "DebugSymbolView");

  ViewClass<DebugRegionView>(m, "DebugRegionView", "DebugRegion")
      .field("physical_tile", &DebugRegionView::physical_tile)
      .field("address", &DebugRegionView::address)
      .field("size", &DebugRegionView::size)
      .field("name", &DebugRegionView::name)
      .repr([](const DebugRegionView& v) {
        return fmt::format("DebugRegionView(name={}, physical_tile={}, address={:#x}, size={})", text_repr(v.name()),
                           v.physical_tile(), v.address(), v.size());
      });
  bind_view_list<DebugRegionViews>(m, "DebugRegionViews", "DebugRegionView");

  ViewClass<HostPageView>(m, "HostPageView", "HostPage")
      .field("index", &HostPageView::index)
      .field("size", &HostPageView::size)
      .repr([](const HostPageView& v) { return fmt::format("HostPageView(index={}, size={})", v.index(), v.size()); });
  bind_view_list<HostPageViews>(m, "HostPageViews", "HostPageView");

  ViewClass<HostSliceView>(m, "HostSliceView", "HostSlice")
      .field("page", &HostSliceView::page)
      .field("page_offset", &HostSliceView::page_offset)
      .field("file_offset", &HostSliceView::file_offset)
      .field("size", &HostSliceView::size)
      .repr([](const HostSliceView& v) {
        return fmt::format("HostSliceView(page={}, page_offset={}, size={})", v.page(), v.page_offset(), v.size());
      });
  bind_view_list<HostSliceViews>(m, "HostSliceViews", "HostSliceView");

  ViewClass<HostCallView>(m, "HostCallView", "HostCall")
      .field("name", &HostCallView::name)
      .field("command", &HostCallView::command)
      .field("phases", &HostCallView::phases)
      .field("inputs", &HostCallView::inputs)
      .field("outputs", &HostCallView::outputs)
      .field("invocations", &HostCallView::invocations)
      .field("input_batch_ends", &HostCallView::input_batch_ends)
      .field("output_batch_ends", &HostCallView::output_batch_ends)
      .repr([](const HostCallView& v) {
        return fmt::format("HostCallView(name={}, inputs={}, outputs={})", text_repr(v.name()), v.inputs().size(),
                           v.outputs().size());
      });
  bind_view_list<HostCallViews>(m, "HostCallViews", "HostCallView");

  ViewClass<HostExchangeView>(m, "HostExchangeView", "HostExchange")
      .field("startup_mark", &HostExchangeView::startup_mark)
      .field("command_page", &HostExchangeView::command_page)
      .field("command_offset", &HostExchangeView::command_offset)
      .field("pages", &HostExchangeView::pages)
      .field("attach_order", &HostExchangeView::attach_order)
      .field("calls", &HostExchangeView::calls)
      .repr([](const HostExchangeView& v) {
        return fmt::format("HostExchangeView(pages={}, calls={})", v.pages().size(), v.calls().size());
      });

  ViewClass<ProfileMetadataView>(m, "ProfileMetadataView", "ProfileMetadata")
      .field("name", &ProfileMetadataView::name)
      .field("value", &ProfileMetadataView::value)
      .repr([](const ProfileMetadataView& v) {
        return fmt::format("ProfileMetadataView(name={}, value={})", text_repr(v.name()), text_repr(v.value()));
      });
  bind_view_list<ProfileMetadataViews>(m, "ProfileMetadataViews", "ProfileMetadataView");

  ViewClass<ProfileExchangeActivityView>(m, "ProfileExchangeActivityView", "ProfileExchangeActivity")
      .field("kind", &ProfileExchangeActivityView::kind)
      .field("start_cycle", &ProfileExchangeActivityView::start_cycle)
      .field("end_cycle", &ProfileExchangeActivityView::end_cycle)
      .repr([](const ProfileExchangeActivityView& v) {
        return fmt::format("ProfileExchangeActivityView(kind={}, start_cycle={}, end_cycle={})", to_string(v.kind()),
                           v.start_cycle(), v.end_cycle());
      });
  bind_view_list<ProfileExchangeActivityViews>(m, "ProfileExchangeActivityViews", "ProfileExchangeActivityView");

  ViewClass<ProfileStepView>(m, "ProfileStepView", "ProfileStep")
      .field("local_index", &ProfileStepView::local_index)
      .field("phase", &ProfileStepView::phase)
      .field("epoch", &ProfileStepView::epoch)
      .field("operation", &ProfileStepView::operation)
      .field("kind", &ProfileStepView::kind)
      .field("kernel", &ProfileStepView::kernel)
      .field("metadata", &ProfileStepView::metadata)
      .field("exchange_activities", &ProfileStepView::exchange_activities)
      .field("exchange_event_cycles", &ProfileStepView::exchange_event_cycles)
      .repr([](const ProfileStepView& v) {
        return fmt::format("ProfileStepView(local_index={}, operation={}, kind={}, kernel={})", v.local_index(),
                           text_repr(v.operation()), to_string(v.kind()), text_repr(v.kernel()));
      });
  bind_view_list<ProfileStepViews>(m, "ProfileStepViews", "ProfileStepView");

  ViewClass<TileProfilePlanView>(m, "TileProfilePlanView", "TileProfilePlan")
      .field("physical_tile", &TileProfilePlanView::physical_tile)
      .field("steps", &TileProfilePlanView::steps)
      .repr([](const TileProfilePlanView& v) {
        return fmt::format("TileProfilePlanView(physical_tile={}, steps={})", v.physical_tile(), v.steps().size());
      });
  bind_view_list<TileProfilePlanViews>(m, "TileProfilePlanViews", "TileProfilePlanView");

  ViewClass<CycleSampleView>(m, "CycleSampleView", "CycleSample")
      .field("step", &CycleSampleView::step)
      .field("start_cycle", &CycleSampleView::start_cycle)
      .field("end_cycle", &CycleSampleView::end_cycle)
      .repr([](const CycleSampleView& v) {
        return fmt::format("CycleSampleView(start_cycle={}, end_cycle={}, operation={})", v.start_cycle(),
                           v.end_cycle(), text_repr(v.step().operation()));
      })
      .def_property_readonly(
          "cycles", [](const Held<CycleSampleView>& h) { return h.view.cycles(); }, kSampleCyclesDoc);
  bind_view_list<CycleSampleViews>(m, "CycleSampleViews", "CycleSampleView");

  ViewClass<TileProfileView>(m, "TileProfileView", "TileProfile")
      .field("physical_tile", &TileProfileView::physical_tile)
      .field("samples", &TileProfileView::samples)
      .repr([](const TileProfileView& v) {
        return fmt::format("TileProfileView(physical_tile={}, samples={})", v.physical_tile(), v.samples().size());
      });
  bind_view_list<TileProfileViews>(m, "TileProfileViews", "TileProfileView");

  // Top-level views: open(path_or_bytes) ---------------------------------------
  auto package_field = [](auto accessor) {
    return [accessor](const PyPackageView& v) { return to_python(v.owner, (v.view->*accessor)()); };
  };
  py::class_<PyPackageView>(m, "PackageView",
                            "An application package read in place: its structure checked when opened, its fields "
                            "read from the bytes where they lie, copying nothing.")
      .def_static(
          "open",
          [](const py::object& path_or_bytes) {
            auto [owner, view] = open_view<PackageView>(path_or_bytes);
            return PyPackageView{owner, view};
          },
          py::arg("path_or_bytes"),
          "A package read in place from a path (mapped), a MappedFile, or a bytes-like object (held alive).")
      .def(
          "validate", [](const PyPackageView& v) { released([&] { return v.view->validate(); }); },
          "None, or raises PackageError with the first broken rule.")
      .def(
          "tile_image",
          [](const PyPackageView& v, std::uint32_t physical_tile) {
            return to_bytes(released([&] { return v.view->tile_image(physical_tile); }));
          },
          py::arg("physical_tile"), "The tile's load image, bytes, as Application.tile_image.")
      .def(
          "profile_report",
          [](const PyPackageView& v, const py::buffer& runtime_output, std::uint64_t clock_hz) {
            Bytes bytes = bytes_of(runtime_output);
            return released([&] { return v.view->profile_report(bytes.span(), clock_hz); });
          },
          py::arg("runtime_output"), py::arg("clock_hz"),
          "The ProfileReport of a run, as Application.profile_report makes it; clock_hz is in Hz.")
      .def(
          "to_application", [](const PyPackageView& v) { return released([&] { return v.view->to_application(); }); },
          "An owned copy: the Application record (not validated).")
      .def_property_readonly("compiler_version", package_field(&PackageView::compiler_version),
                             field_doc("Application", "compiler_version"))
      .def_property_readonly("tiles", package_field(&PackageView::tiles), field_doc("Application", "tiles"))
      .def_property_readonly("inputs", package_field(&PackageView::inputs), field_doc("Application", "inputs"))
      .def_property_readonly("outputs", package_field(&PackageView::outputs), field_doc("Application", "outputs"))
      .def_property_readonly("weights", package_field(&PackageView::weights), field_doc("Application", "weights"))
      .def_property_readonly("host_exchange", package_field(&PackageView::host_exchange),
                             field_doc("Application", "host_exchange"))
      .def_property_readonly("entry_points", package_field(&PackageView::entry_points),
                             field_doc("Application", "entry_points"))
      .def_property_readonly("device_config_writes", package_field(&PackageView::device_config_writes),
                             field_doc("Application", "device_config_writes"))
      .def_property_readonly("profile_tiles", package_field(&PackageView::profile_tiles),
                             field_doc("Application", "profile_tiles"))
      .def_property_readonly("debug_symbols", package_field(&PackageView::debug_symbols),
                             field_doc("Application", "debug_symbols"))
      .def_property_readonly("debug_regions", package_field(&PackageView::debug_regions),
                             field_doc("Application", "debug_regions"))
      .def("__repr__", [](const PyPackageView& v) {
        return fmt::format("PackageView(tiles={}, compiler_version={})", v.view->tiles().size(),
                           text_repr(v.view->compiler_version()));
      });

  auto report_field = [](auto accessor) {
    return [accessor](const PyReportView& v) { return to_python(v.owner, (v.view->*accessor)()); };
  };
  py::class_<PyReportView>(m, "ProfileReportView",
                           "A profile report read in place: its structure checked when opened, its fields read from "
                           "the bytes where they lie, copying nothing.")
      .def_static(
          "open",
          [](const py::object& path_or_bytes) {
            auto [owner, view] = open_view<ProfileReportView>(path_or_bytes);
            return PyReportView{owner, view};
          },
          py::arg("path_or_bytes"),
          "A report read in place from a path (mapped), a MappedFile, or a bytes-like object (held alive).")
      .def_property_readonly("schema_version", report_field(&ProfileReportView::schema_version),
                             field_doc("ProfileReport", "schema_version"))
      .def_property_readonly("clock_hz", report_field(&ProfileReportView::clock_hz),
                             field_doc("ProfileReport", "clock_hz"))
      .def_property_readonly("tiles", report_field(&ProfileReportView::tiles), field_doc("ProfileReport", "tiles"))
      .def(
          "to_report", [](const PyReportView& v) { return released([&] { return v.view->to_report(); }); },
          "An owned copy: the ProfileReport record.")
      .def(
          "to_numpy", [](const PyReportView& v) { return report_numpy(*v.view); },
          "One row per sample, straight from the file: a dict of numpy arrays (cycles, and start_us and duration_us "
          "in µs).")
      .def(
          "to_pandas", [](const PyReportView& v) { return report_pandas(*v.view); },
          "One row per sample, straight from the file: a DataFrame (cycles, and start_us and duration_us in µs); "
          "operation, kind and kernel categorical.")
      .def("__repr__", [](const PyReportView& v) {
        return fmt::format("ProfileReportView(clock_hz={}, tiles={})", v.view->clock_hz(), v.view->tiles().size());
      });

  m.def(
      "file_kind",
      [](const py::object& path_or_bytes) -> py::object {
        auto source = source_of(path_or_bytes);
        auto kind = file_kind(source->span());
        if (!kind) return py::none();
        return py::str(to_string(*kind));
      },
      py::arg("path_or_bytes"),
      "'package', 'report', or None: which kind of file a path, a MappedFile or a bytes-like object holds, by the "
      "check the readers and the tool use.");
}

}  // namespace vorn_package::python
