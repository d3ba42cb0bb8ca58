// What Cap'n Proto can encode, checked before a writer builds anything.
#pragma once

#include <cstddef>
#include <string>

#include <vorn_package/records.hpp>

namespace vorn_package::detail {

// What Cap'n Proto can encode: refuse a list, blob or text past its limits
// before anything is built, instead of writing a truncated length.
class EncodeLimits {
 public:
  // A list of `count` elements of `words` words each (0 for primitive lists).
  static void list(std::size_t count, std::size_t words, const char* what);
  static void blob(std::size_t bytes, const char* what);
  static void text(const std::string& text, const char* what);
  static void step(const ProfileStep& step);
};

}  // namespace vorn_package::detail
