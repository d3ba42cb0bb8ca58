/*
 * Builds, for each result row type, a list of (name, dtype, doc) tuples keyed by the result's
 * name. A per-kind column becomes one float64 column per step kind, named NAME.KIND in
 * kStepKindNames order, just as rows_dict names them, so the frames' columns match the rows' keys.
 */
#include "result_rows.hpp"

namespace vorn_package::python {

py::dict result_tables() {
  py::dict tables;
  for_each_result_row([&]<class Row>() {
    py::list columns;
    for_each_column<Row>([&]<class C>(const C& column) {
      using T = std::remove_cvref_t<decltype(column_value<C>(std::declval<const Row&>()))>;
      const std::string doc(column.doc);
      if constexpr (rows_detail::kPerKind<T>) {
        for (std::string_view kind : kStepKindNames) {
          columns.append(py::make_tuple(fmt::format("{}.{}", column.name, kind), "float64", doc));
        }
      } else {
        columns.append(py::make_tuple(std::string(column.name), rows_detail::dtype_of<T>(), doc));
      }
    });
    tables[py::str(std::string(ResultColumns<Row>::name))] = columns;
  });
  return tables;
}

}  // namespace vorn_package::python
