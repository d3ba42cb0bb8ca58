// Mapped files and views: a package or a report read in place, each element
// view keeping its top-level view (and so the bytes) alive.

#include <filesystem>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <vorn_package/vorn_package.hpp>

#include "buffers.hpp"
#include "errors.hpp"
#include "frames.hpp"
#include "module.hpp"
#include "views.hpp"

namespace vorn_package::python {
namespace {

// A mapped file and what keeps it alive.
template <class View>
struct Owned {
  std::shared_ptr<Source> source;
  std::shared_ptr<View> top;
};

// A list of views as a Python sequence.
template <class List, class Element>
void bind_view_list(py::module_& m, const char* name) {
  py::class_<Held<List>>(m, name)
      .def("__len__", [](const Held<List>& l) { return l.view.size(); })
      .def("__getitem__",
           [](const Held<List>& l, py::ssize_t i) {
             const auto n = static_cast<py::ssize_t>(l.view.size());
             if (i < 0) i += n;
             if (i < 0 || i >= n) throw py::index_error("view index out of range");
             return held(l.owner, l.view[static_cast<std::size_t>(i)]);
           })
      .def("__iter__", [](const Held<List>& l) {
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

void bind_views(py::module_& m) {
  py::class_<Owned<MappedFile>>(m, "MappedFile")
      .def_static(
          "open",
          [](const std::filesystem::path& path) {
            auto mapped = std::make_shared<MappedFile>(released([&] { return MappedFile::open(path); }));
            return Owned<MappedFile>{nullptr, mapped};
          },
          py::arg("path"), "A file's bytes, mapped.")
      .def_static(
          "read",
          [](const std::filesystem::path& path) {
            auto copied = std::make_shared<MappedFile>(released([&] { return MappedFile::read(path); }));
            return Owned<MappedFile>{nullptr, copied};
          },
          py::arg("path"), "A file's bytes read into memory: for files that may change while open.")
      .def("bytes", [](const Owned<MappedFile>& f) { return memoryview_of(f.top, f.top->bytes()); },
           "The file's bytes: a read-only memoryview that keeps the mapping alive.")
      .def("__len__", [](const Owned<MappedFile>& f) { return f.top->bytes().size(); });


  // Element views: each keeps its top-level view alive.
  using HSegment = Held<SegmentView>;
  py::class_<HSegment>(m, "SegmentView")
      .def("address", view_method(&SegmentView::address))
      .def("memory_size", view_method(&SegmentView::memory_size))
      .def("data", [](const HSegment& h) { return memoryview_of(h.owner, h.view.data()); },
           "The segment's bytes where they lie: a read-only memoryview.")
      .def("flags", view_method(&SegmentView::flags))
      .def("to_record", view_method(&SegmentView::to_record));
  bind_view_list<SegmentViews, SegmentView>(m, "SegmentViews");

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
  py::class_<PyPackageView>(m, "PackageView")
      .def_static(
          "open",
          [](const py::object& path_or_bytes) {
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
             return released([&] { return v.view->to_report(); });
           })
      .def("to_numpy", [](const PyReportView& v) { return report_numpy(*v.view); },
           "One row per sample, straight from the file: a dict of numpy arrays.")
      .def("to_pandas", [](const PyReportView& v) { return report_pandas(*v.view); },
           "One row per sample, straight from the file: a DataFrame.");

}

}  // namespace vorn_package::python
