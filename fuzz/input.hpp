// Structured input for the fuzz targets that build records from bytes:
// numbers read from the front of the input, zero once it runs out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include <vorn_package/vorn_package.hpp>

namespace fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  template <class T>
  T take() {
    T value{};
    std::size_t n = std::min(sizeof(T), size_ - pos_);
    std::memcpy(&value, data_ + pos_, n);
    pos_ += n;
    return value;
  }
  // Mostly small counts.
  unsigned count(unsigned limit) { return take<std::uint8_t>() % (limit + 1); }
  // Offsets and sizes: mostly small, sometimes anything.
  std::uint64_t offset() {
    std::uint8_t mode = take<std::uint8_t>();
    if (mode < 200) return mode % 64;
    if (mode < 250) return take<std::uint16_t>();
    return take<std::uint64_t>();
  }
  // Addresses near the tile memory window, and sometimes anywhere.
  std::uint32_t address() {
    std::uint8_t mode = take<std::uint8_t>();
    if (mode < 220) return vorn_package::kTileMemoryBase + 16u * take<std::uint8_t>();
    return take<std::uint32_t>();
  }
  std::string text() {
    std::string s(count(12), 'a');
    for (char& c : s) c = static_cast<char>(take<std::uint8_t>() % 96 + 32);  // printable ASCII
    if (take<std::uint8_t>() == 255) s += "\xce\xbb";                           // and some UTF-8
    return s;
  }
  std::span<const std::uint8_t> rest() const { return {data_ + pos_, size_ - pos_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace fuzz
