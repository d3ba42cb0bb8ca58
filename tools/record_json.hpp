// A record's view as a JSON object, made from the record's field list: every
// field under its own name, in the list's order; numbers as numbers, kinds by
// their names, texts as strings, lists as arrays, nested records as objects.
// Byte data is given by its length (`data` becomes `data_size`): a summary
// shows how much there is, not the bytes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>
#include <vorn_package/fields.hpp>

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

}  // namespace cli
