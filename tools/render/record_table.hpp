// A list of records as a table for people, made from the record's field list
// (fields.hpp): a column per field, headed by its name in words; numbers as
// the field shows them (addresses in hex), texts as they are, a list of
// numbers as [a, b], a list of records by its length, byte data by its size.
// A field added to a record gets its column here, in every table made so.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vorn_package/fields.hpp>

#include "render/table.hpp"
#include "render/text.hpp"

namespace cli {

// A column a table adds after the record's own: its heading, alignment and
// the cell it shows for a record's view.
template <class View>
struct ExtraColumn {
  std::string heading;
  bool right;
  std::function<std::string(const View&)> cell;
};

namespace record_table_detail {

template <class Record, class F, class T>
std::string cell_of(const F& field, const T& value) {
  if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
    return std::to_string(value.size());
  } else if constexpr (std::is_enum_v<T>) {
    return vorn_package::to_string(value);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return std::string(value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    // A debug region of the whole device is on no one tile.
    if constexpr (std::is_same_v<Record, vorn_package::DebugRegion>) {
      if (field.name == "physical_tile" && value == vorn_package::kWholeDeviceTile) return "device";
    }
    return field.display == vorn_package::FieldDisplay::Hex ? hex(value) : std::to_string(value);
  } else if constexpr (requires { value.to_vector(); }) {
    return fmt::format("[{}]", fmt::join(value.to_vector(), ", "));
  } else if constexpr (requires { value.size(); }) {
    return std::to_string(value.size());  // a list of records: how many
  } else {
    return "";  // a nested record has a section of its own
  }
}

}  // namespace record_table_detail

// The columns of a record's fields that a table shows (a nested record is
// left to a section of its own).
template <class View>
Table record_table(const std::vector<View>& views, const std::vector<ExtraColumn<View>>& extra = {},
                   const std::vector<ExtraColumn<View>>& before = {}) {
  using Record = decltype(std::declval<View>().to_record());
  std::vector<Column> columns;
  for (const auto& e : before) columns.push_back({e.heading, e.right});
  vorn_package::for_each_field<Record>([&]<class F>(const F& field) {
    using T = std::remove_cvref_t<decltype((std::declval<View>().*F::accessor)())>;
    if constexpr (requires(T v) { v.to_record(); }) return;
    const bool text = std::is_same_v<T, std::string_view> || std::is_enum_v<T> || requires(T v) { v.to_vector(); };
    columns.push_back({heading_of(field.name), !text});
  });
  for (const auto& e : extra) columns.push_back({e.heading, e.right});
  Table table(std::move(columns));
  for (const View& view : views) {
    std::vector<std::string> cells;
    for (const auto& e : before) cells.push_back(e.cell(view));
    vorn_package::for_each_field<Record>([&]<class F>(const F& field) {
      const auto value = (view.*F::accessor)();
      using T = std::remove_cvref_t<decltype(value)>;
      if constexpr (requires(T v) { v.to_record(); }) return;
      cells.push_back(record_table_detail::cell_of<Record>(field, value));
    });
    for (const auto& e : extra) cells.push_back(e.cell(view));
    table.add(std::move(cells));
  }
  return table;
}

// The views of a list, for record_table().
template <class Views>
auto views_of(const Views& list) {
  return std::vector<std::remove_cvref_t<decltype(list[0])>>(list.begin(), list.end());
}

// A record's fields that are neither lists nor nested records, as
// "Heading: value" facts (the host exchange's startup mark, ...).
template <class View>
std::vector<std::pair<std::string, std::string>> record_facts(const View& view) {
  using Record = decltype(view.to_record());
  std::vector<std::pair<std::string, std::string>> facts;
  vorn_package::for_each_field<Record>([&]<class F>(const F& field) {
    const auto value = (view.*F::accessor)();
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string_view> || requires { value.to_vector(); }) {
      facts.emplace_back(heading_of(field.name), record_table_detail::cell_of<Record>(field, value));
    }
  });
  return facts;
}

}  // namespace cli
