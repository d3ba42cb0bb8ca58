// Analysis results for the Python frames, made from the rows' columns
// (<vorn_package/result_fields.hpp>): a result's rows as a dict of column
// lists under the columns' names, and each result's columns with the dtype
// its frame gives them. vorn_package.analysis builds every frame from these,
// so a frame has exactly the columns of the tool's JSON rows.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include <vorn_package/result_fields.hpp>

namespace vorn_package::python {

namespace py = pybind11;

namespace rows_detail {

template <class T>
struct Optional : std::false_type {
  using Value = T;
};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using Value = T;
};

template <class T>
inline constexpr bool kPerKind = std::is_same_v<T, std::array<double, kStepKindCount>>;

template <class T>
py::object value_object(const T& value) {
  if constexpr (Optional<T>::value) {
    return value ? value_object(*value) : py::none();
  } else if constexpr (std::is_same_v<T, KeyValue>) {
    return std::visit([](const auto& v) { return py::cast(v); }, value);
  } else if constexpr (std::is_same_v<T, std::vector<Faster>>) {
    py::dict out;  // {KEY: PCT}, as JSON has it
    for (const Faster& f : value) out[py::str(f.key)] = f.percent;
    return out;
  } else {
    return py::cast(value);
  }
}

// The dtype of a frame's column of this value: numbers as their width says,
// a number that may be missing as pandas' nullable integer (a real as NaN),
// texts as objects; "key" for a key (text or number, as grouped).
template <class T>
std::string dtype_of() {
  using V = typename Optional<T>::Value;
  if constexpr (std::is_same_v<T, KeyValue>) {
    return "key";
  } else if constexpr (std::is_floating_point_v<V>) {
    return "float64";
  } else if constexpr (std::is_integral_v<V>) {
    const std::string bits = std::to_string(sizeof(V) * 8);
    if constexpr (Optional<T>::value) return (std::is_signed_v<V> ? "Int" : "UInt") + bits;
    return (std::is_signed_v<V> ? "int" : "uint") + bits;
  } else {
    return "object";
  }
}

}  // namespace rows_detail

// A result's facts as the tool's JSON nests them ("base.run_cycles" under
// "base"): the dict the module's functions give beside a result's rows.
template <class Summary>
py::dict facts_dict(const Summary& summary) {
  py::dict out;
  for_each_fact<Summary>([&]<class F>(const F& fact) {
    using T = std::remove_cvref_t<decltype(fact_value<F>(summary))>;
    const T& value = fact_value<F>(summary);
    if constexpr (rows_detail::Optional<T>::value) {
      if (!value && fact.omitted_when_missing) return;
    }
    py::dict at = out;
    std::string_view name = fact.name;
    for (std::size_t dot; (dot = name.find('.')) != std::string_view::npos; name = name.substr(dot + 1)) {
      const py::str part(std::string(name.substr(0, dot)));
      if (!at.contains(part)) at[part] = py::dict();
      at = at[part].template cast<py::dict>();
    }
    at[py::str(std::string(name))] = rows_detail::value_object(value);
  });
  return out;
}

// Rows as {column name: list of values}; a per-kind column as one column per
// kind, NAME.KIND.
template <class Row>
py::dict rows_dict(std::span<const Row> rows) {
  py::dict out;
  for_each_column<Row>([&]<class C>(const C& column) {
    using T = std::remove_cvref_t<decltype(column_value<C>(std::declval<const Row&>()))>;
    if constexpr (rows_detail::kPerKind<T>) {
      for (std::size_t k = 0; k < kStepKindCount; ++k) {
        py::list values;
        for (const Row& row : rows) values.append(column_value<C>(row)[k]);
        out[py::str(fmt::format("{}.{}", column.name, kStepKindNames[k]))] = values;
      }
    } else {
      py::list values;
      for (const Row& row : rows) values.append(rows_detail::value_object<T>(column_value<C>(row)));
      out[py::str(std::string(column.name))] = values;
    }
  });
  return out;
}

// {result name: [(column, dtype, doc)]} for every result row.
py::dict result_tables();

}  // namespace vorn_package::python
