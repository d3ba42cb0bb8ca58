// Tile memory for vorn_package.analysis.memory and memory_diff: the
// library's map of a package given as a path, an Application or a
// PackageView, and its rows as columns (dicts of lists) in the order and with
// the names of `vorn-package memory --json`.

#include <vorn_package/memory.hpp>

#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include "buffers.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "views.hpp"

namespace vorn_package::python {
namespace {

MemoryMap map_of(const py::object& package) {
  if (py::isinstance<PyPackageView>(package)) {
    const PyPackageView& v = package.cast<const PyPackageView&>();
    return released_view(v.owner, [&] { return memory_map(*v.view); });
  }
  if (py::isinstance<Application>(package)) {
    const Application& app = package.cast<const Application&>();
    return released([&] { return memory_map(app); });
  }
  // A path (or anything a view opens), read in place.
  auto [owner, view] = open_view<PackageView>(package);
  return released_view(owner, [&] { return memory_map(*view); });
}

MemoryKey key_of(const std::string& by) {
  if (auto key = memory_key(by)) return *key;
  throw py::value_error("by must be 'label', 'kind' or 'tile', not '" + by + "'");
}

py::object optional(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::none(); }

py::dict rows_of(const MemoryMap& map, MemoryKey by) {
  py::dict d;
  auto column = [&](const char* name) -> py::list {
    if (!d.contains(name)) d[name] = py::list();
    return d[name].cast<py::list>();
  };
  switch (by) {
    case MemoryKey::Label:
      for (const char* n : {"key", "kind", "bytes", "tiles", "max_tile_bytes", "max_tile"}) column(n);
      for (const MemoryLabelRow& r : memory_by_label(map)) {
        column("key").append(r.key);
        column("kind").append(to_string(r.kind));
        column("bytes").append(r.bytes);
        column("tiles").append(r.tiles);
        column("max_tile_bytes").append(r.max_tile_bytes);
        column("max_tile").append(r.max_tile);
      }
      break;
    case MemoryKey::Kind:
      for (const char* n : {"key", "bytes", "tiles"}) column(n);
      for (const MemoryKindRow& r : memory_by_kind(map)) {
        column("key").append(to_string(r.kind));
        column("bytes").append(r.bytes);
        column("tiles").append(r.tiles);
      }
      break;
    case MemoryKey::Tile:
      for (const char* n : {"key", "used", "free", "largest_free", "top_label"}) column(n);
      for (const MemoryTileRow& r : memory_by_tile(map)) {
        column("key").append(r.tile);
        column("used").append(r.used);
        column("free").append(r.free);
        column("largest_free").append(r.largest_free);
        column("top_label").append(r.top_label ? py::object(py::str(*r.top_label)) : py::none());
      }
      break;
  }
  return d;
}

}  // namespace

void bind_memory(py::module_& m) {
  m.def(
      "_memory", [](const py::object& package, const std::string& by) { return rows_of(map_of(package), key_of(by)); },
      py::arg("package"), py::arg("by"), "The tile memory rows of a package, as columns.");
  m.def(
      "_memory_diff",
      [](const py::object& old_package, const py::object& new_package, const std::string& by) {
        const MemoryKey key = key_of(by);
        const MemoryMap old_map = map_of(old_package), new_map = map_of(new_package);
        py::list keys, old_bytes, new_bytes, delta, percent;
        for (const MemoryDiffRow& r : memory_diff(old_map, new_map, key)) {
          keys.append(r.tile ? py::object(py::int_(*r.tile)) : py::object(py::str(r.key)));
          old_bytes.append(r.old_bytes);
          new_bytes.append(r.new_bytes);
          delta.append(r.delta_bytes);
          percent.append(optional(r.delta_percent));
        }
        py::dict d;
        d["key"] = keys;
        d["old_bytes"] = old_bytes;
        d["new_bytes"] = new_bytes;
        d["delta_bytes"] = delta;
        d["delta_percent"] = percent;
        return d;
      },
      py::arg("old"), py::arg("new"), py::arg("by"), "What changed in tile memory from one package to another, as columns.");
}

}  // namespace vorn_package::python
