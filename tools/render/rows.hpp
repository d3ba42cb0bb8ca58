// A result's rows in every format, made from the row's columns
// (<vorn_package/result_fields.hpp>): JSON objects with the columns' names;
// CSV that is exactly those objects (the header their names in order, a
// nested object's fields as NAME.FIELD, values as JSON has them, null an
// empty cell); and a table for people (text and Markdown) with the columns'
// headings and the values as people read them.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vorn_package/result_fields.hpp>

#include "core/keys.hpp"
#include "render/table.hpp"
#include "render/text.hpp"

namespace cli {

using nlohmann::ordered_json;

namespace rows_detail {

template <class T>
struct IsOptional : std::false_type {
  using Value = T;
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Value = T;
};

// A column holding the step kinds' values, one per kind.
template <class T>
inline constexpr bool kPerKind = std::is_same_v<T, std::array<double, vorn_package::kStepKindCount>>;

template <class T>
ordered_json json_of(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? json_of(*value) : ordered_json(nullptr);
  } else if constexpr (std::is_same_v<T, vorn_package::KeyValue>) {
    return std::visit([](const auto& v) { return ordered_json(v); }, value);
  } else if constexpr (kPerKind<T>) {
    ordered_json out = ordered_json::object();
    for (std::size_t k = 0; k < value.size(); ++k) out[std::string(vorn_package::kStepKindNames[k])] = value[k];
    return out;
  } else if constexpr (std::is_same_v<T, std::vector<vorn_package::Faster>>) {
    ordered_json out = ordered_json::object();  // {KEY: PCT}
    for (const vorn_package::Faster& f : value) out[f.key] = f.percent;
    return out;
  } else {
    return value;
  }
}

// A number as people read it in a column of this display.
std::string number_text(double value, vorn_package::ColumnDisplay display);
std::string number_text(std::uint64_t value, vorn_package::ColumnDisplay display);
std::string number_text(std::int64_t value, vorn_package::ColumnDisplay display);

// Appends a value's cells (one per kind for a per-kind column); `missing`
// gets a flag per cell, set where the value is missing.
template <class T, class C>
void cells_of(const C& column, const T& value, std::vector<std::string>& cells, std::vector<bool>& missing) {
  const std::size_t before = cells.size();
  if constexpr (IsOptional<T>::value) {
    if (value) {
      cells_of(column, *value, cells, missing);
      return;
    }
    cells.emplace_back(column.none);
    missing.push_back(true);
    return;
  } else if constexpr (std::is_same_v<T, vorn_package::KeyValue>) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      cells.push_back(text->empty() ? std::string(kEmptyKey) : *text);
    } else {
      cells.push_back(std::to_string(std::get<std::uint64_t>(value)));
    }
  } else if constexpr (kPerKind<T>) {
    for (double v : value) cells.push_back(number_text(v, column.display));
  } else if constexpr (std::is_same_v<T, std::string>) {
    cells.push_back(value);
  } else if constexpr (requires { value.begin(); value.size(); }) {
    // A list of numbers: a shape reads 2x3, others 1,2,3.
    std::string text;
    const bool shape = column.display == vorn_package::ColumnDisplay::Shape;
    for (const auto& v : value) {
      if (!text.empty()) text += shape ? 'x' : ',';
      text += std::to_string(v);
    }
    cells.push_back(shape && value.size() == 0 ? std::string("scalar") : text);
  } else if constexpr (std::is_floating_point_v<T>) {
    cells.push_back(number_text(static_cast<double>(value), column.display));
  } else if constexpr (std::is_signed_v<T>) {
    cells.push_back(number_text(static_cast<std::int64_t>(value), column.display));
  } else {
    cells.push_back(number_text(static_cast<std::uint64_t>(value), column.display));
  }
  missing.resize(cells.size(), false);
  (void)before;
}

// The step kinds' names as a narrow column shows them.
std::string_view kind_heading(std::size_t kind);

}  // namespace rows_detail

template <class Row>
ordered_json row_json(const Row& row) {
  ordered_json out = ordered_json::object();
  vorn_package::for_each_column<Row>([&]<class C>(const C& column) {
    using T = std::remove_cvref_t<decltype(vorn_package::column_value<C>(row))>;
    out[std::string(column.name)] = rows_detail::json_of<T>(vorn_package::column_value<C>(row));
  });
  return out;
}

template <class Row>
ordered_json rows_json(std::span<const Row> rows) {
  ordered_json out = ordered_json::array();
  for (const Row& row : rows) out.push_back(row_json(row));
  return out;
}

// The CSV header of a row's columns: their names, a nested object's fields
// as NAME.FIELD.
template <class Row>
std::vector<std::string> csv_header() {
  std::vector<std::string> names;
  vorn_package::for_each_column<Row>([&]<class C>(const C& column) {
    using T = std::remove_cvref_t<decltype(vorn_package::column_value<C>(std::declval<const Row&>()))>;
    if constexpr (rows_detail::kPerKind<T>) {
      for (std::string_view kind : vorn_package::kStepKindNames) names.push_back(fmt::format("{}.{}", column.name, kind));
    } else {
      names.emplace_back(column.name);
    }
  });
  return names;
}

// CSV of JSON rows under a header (RFC 4180): texts raw, numbers as JSON
// has them, null an empty cell, a nested object's fields in their columns.
std::string json_rows_csv(const std::vector<std::string>& header, const ordered_json& rows);

template <class Row>
std::string rows_csv(std::span<const Row> rows) {
  return json_rows_csv(csv_header<Row>(), rows_json(rows));
}

// A change in percent as people read it: "+12.3%", or `none` where there
// is no base to take a percent of.
std::string percent_change(std::optional<double> percent, std::string_view none);

// A count of cycles with its sign and thousands grouped, as a sentence
// reads it: "+6,110", "-12", "0".
std::string signed_grouped(std::int64_t value);

// A table for people. `key_heading` heads a key column whose heading the
// row leaves to its caller (the key: "Kernel", "Phase"); `key_right` says
// whether its values are numbers. A column that no row has a value in with
// nothing to show for it (the times of a run without a clock) is left out.
template <class Row>
Table rows_table(std::span<const Row> rows, std::string_view key_heading = "", bool key_right = false) {
  std::vector<Column> columns;
  vorn_package::for_each_column<Row>([&]<class C>(const C& column) {
    using T = std::remove_cvref_t<decltype(vorn_package::column_value<C>(std::declval<const Row&>()))>;
    if constexpr (rows_detail::kPerKind<T>) {
      for (std::size_t k = 0; k < vorn_package::kStepKindCount; ++k) {
        columns.push_back({std::string(rows_detail::kind_heading(k)), true});
      }
    } else {
      using Plain = typename rows_detail::IsOptional<T>::Value;
      const bool key = column.heading.empty();
      columns.push_back({std::string(key ? key_heading : column.heading),
                         key ? key_right : std::is_arithmetic_v<Plain>});
    }
  });
  std::vector<std::vector<std::string>> cells(rows.size());
  std::vector<bool> all_missing(columns.size(), !rows.empty());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<bool> missing;
    vorn_package::for_each_column<Row>([&]<class C>(const C& column) {
      using T = std::remove_cvref_t<decltype(vorn_package::column_value<C>(rows[r]))>;
      rows_detail::cells_of<T>(column, vorn_package::column_value<C>(rows[r]), cells[r], missing);
    });
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (!missing[c] || !cells[r][c].empty()) all_missing[c] = false;
    }
  }
  std::vector<Column> kept;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (!all_missing[c]) kept.push_back(std::move(columns[c]));
  }
  Table table(std::move(kept));
  for (auto& row : cells) {
    std::vector<std::string> shown;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (!all_missing[c]) shown.push_back(std::move(row[c]));
    }
    table.add(std::move(shown));
  }
  return table;
}

}  // namespace cli
