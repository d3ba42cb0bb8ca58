// A record's view as a JSON object, made from the record's field list: every
// field under its own name, in the list's order; numbers as numbers, kinds by
// their names, texts as strings, lists as arrays, nested records as objects.
// Byte data is given by its length (`data` becomes `data_size`): a summary
// shows how much there is, not the bytes. And the same as one line of text
// for people, addresses in hex as `inspect` shows them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <vorn_package/fields.hpp>

#include "render/text.hpp"

namespace cli {

using nlohmann::ordered_json;

template <class View>
ordered_json fields_json(const View& view);

namespace detail {

template <class T>
ordered_json value_json(const T& value) {
  if constexpr (std::is_enum_v<T>) {
    return std::string(vorn_package::to_string(value));
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return std::string(value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value;
  } else if constexpr (requires { value.to_vector(); }) {
    return value.to_vector();
  } else if constexpr (requires { value.to_record(); }) {
    return fields_json(value);
  } else {
    ordered_json out = ordered_json::array();
    for (const auto& element : value) out.push_back(value_json(element));
    return out;
  }
}

}  // namespace detail

template <class View>
ordered_json fields_json(const View& view) {
  using Record = decltype(view.to_record());
  ordered_json out = ordered_json::object();
  vorn_package::for_each_field<Record>([&]<class F>(const F& field) {
    const auto value = (view.*F::accessor)();
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::span<const std::uint8_t>>) {
      out[std::string(field.name) + "_size"] = value.size();
    } else {
      out[std::string(field.name)] = detail::value_json(value);
    }
  });
  return out;
}

// "{tile: 8, tile_address: 0x4d200, file_offset: 1312, size: 164}".
template <class View>
std::string fields_text(const View& view) {
  using Record = decltype(view.to_record());
  std::vector<std::string> parts;
  vorn_package::for_each_field<Record>([&]<class F>(const F& field) {
    const auto value = (view.*F::accessor)();
    using T = std::remove_cvref_t<decltype(value)>;
    std::string shown;
    if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
      shown = fmt::format("{} bytes", value.size());
    } else if constexpr (std::is_enum_v<T>) {
      shown = vorn_package::to_string(value);
    } else if constexpr (std::is_same_v<T, std::string_view>) {
      shown = json_string(value);
    } else if constexpr (std::is_arithmetic_v<T>) {
      shown = field.display == vorn_package::FieldDisplay::Hex ? hex(value) : std::to_string(value);
    } else if constexpr (requires { value.to_vector(); }) {
      shown = fmt::format("[{}]", fmt::join(value.to_vector(), ", "));
    } else if constexpr (requires { value.to_record(); }) {
      shown = fields_text(value);
    } else {
      std::vector<std::string> items;
      for (const auto& element : value) items.push_back(fields_text(element));
      shown = fmt::format("[{}]", fmt::join(items, ", "));
    }
    parts.push_back(fmt::format("{}: {}", field.name, shown));
  });
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

}  // namespace cli
