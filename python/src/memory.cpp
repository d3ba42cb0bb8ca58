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
#include "result_rows.hpp"
#include "views.hpp"

namespace vorn_package::python {
namespace {

// Types are tried in order. A PackageView reuses its open view and owner, an Application is mapped
// from its records, and anything else is opened as a package view through source_of. The library
// runs without the GIL in each case.
MemoryMap map_of(const py::object& package) {
  if (py::isinstance<PyPackageView>(package)) {
    const PyPackageView& v = package.cast<const PyPackageView&>();
    // released_view checks the file afterwards, so a file that changed while being read raises
    // instead of answering.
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

// An unknown `by` raises ValueError naming the value given.
MemoryKey key_of(const std::string& by) {
  if (auto key = memory_key(by)) return *key;
  throw py::value_error("by must be 'label', 'kind' or 'tile', not '" + by + "'");
}

// Each key yields a differently shaped row type, which rows_dict turns into a dict of columns.
py::dict rows_of(const MemoryMap& map, MemoryKey by) {
  switch (by) {
    case MemoryKey::Label: return rows_dict(std::span<const MemoryLabelRow>(memory_by_label(map)));
    case MemoryKey::Kind: return rows_dict(std::span<const MemoryKindRow>(memory_by_kind(map)));
    case MemoryKey::Tile: return rows_dict(std::span<const MemoryTileRow>(memory_by_tile(map)));
  }
  return {};
}

}  // namespace

void bind_memory(py::module_& m) {
  m.def(
      "_memory",
      [](const py::object& package, const std::string& by) {
        const MemoryMap map = map_of(package);
        return py::make_tuple(rows_of(map, key_of(by)), facts_dict(summarize(map)));
      },
      py::arg("package"), py::arg("by"), "(rows as columns, facts) of a package's tile memory.");
  m.def(
      "_memory_diff",
      [](const py::object& old_package, const py::object& new_package, const std::string& by) {
        // The key is checked before either package is read, so a bad `by` fails without opening
        // any files.
        const MemoryKey key = key_of(by);
        const MemoryMap old_map = map_of(old_package), new_map = map_of(new_package);
        const std::vector<MemoryDiffRow> rows = memory_diff(old_map, new_map, key);
        MemoryChange change = memory_change(old_map, new_map, key);
        // Only a str or an os.PathLike gives a path, taken from str() of it, so
        // pathlib.Path('a.pkg') gives 'a.pkg'. Buffers, views and Applications give none.
        auto path = [](const py::object& p) -> std::optional<std::string> {
          if (py::isinstance<py::str>(p) || py::hasattr(p, "__fspath__")) return py::str(p).cast<std::string>();
          return std::nullopt;
        };
        change.old_path = path(old_package);
        change.new_path = path(new_package);
        return py::make_tuple(rows_dict(std::span<const MemoryDiffRow>(rows)), facts_dict(change));
      },
      py::arg("old"), py::arg("new"), py::arg("by"),
      "(rows as columns, facts) of what changed in tile memory from one package to another.");
}

}  // namespace vorn_package::python
