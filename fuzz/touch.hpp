// Reads every field of a view, made from the records' field lists: a field
// added to a record is read by the fuzz targets without touching them. The
// sum keeps the reads from being optimised away.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include <vorn_package/fields.hpp>

namespace fuzz {

template <class Record, class View>
std::uint64_t touch_fields(const View& view);

template <class T>
std::uint64_t touch_value(const T& value) {
  if constexpr (std::is_enum_v<T>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return value.size() + (value.empty() ? 0u : static_cast<unsigned char>(value.back()));
  } else if constexpr (requires { value.to_record(); }) {
    return touch_fields<decltype(value.to_record())>(value);
  } else {
    std::uint64_t sum = 0;
    for (const auto& element : value) sum += touch_value(element);  // bytes, numbers and views alike
    return sum;
  }
}

template <class Record, class View>
std::uint64_t touch_fields(const View& view) {
  std::uint64_t sum = 0;
  vorn_package::for_each_field<Record>([&]<class F>(const F&) { sum += touch_value((view.*F::accessor)()); });
  return sum;
}

}  // namespace fuzz
