// The bound on what one decode of untrusted bytes may build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn_package::detail {

// Bounds the memory one decode may take: kReadBudgetFactor x the input +
// kReadBudgetSlack (format.hpp). Every heap block the decode builds
// (vectors, texts, an aligned copy of the input) is charged, with the
// allocator's overhead, before it is allocated; 2 MiB of the slack are kept
// for what the decode needs besides its records. Shared objects make a
// message decode into more records than it holds bytes; such a decode is
// stopped instead of exhausting the machine.
class Budget {
 public:
  explicit Budget(std::size_t input_bytes);
  // A heap block of `bytes`.
  [[gnu::always_inline]] void charge(std::size_t bytes) {
    if (bytes == 0) return;
    // glibc: a 16-byte header and 16-byte granules; mapped blocks take pages.
    std::size_t cost = bytes >= (std::size_t{128} << 10) ? (bytes + 8191) / 4096 * 4096 : (bytes + 31) / 16 * 16;
    if (cost > remaining_ || cost < bytes) exceeded(bytes);
    remaining_ -= cost;
  }
  // A text of `length` bytes in a std::string: on the heap past 15 bytes.
  void charge_text(std::size_t length) {
    if (length > 15) charge(length + 1);
  }
  // A list of `count` structures that take no bytes on the wire: each would
  // decode into a record from nothing, so a message may hold at most one per
  // word it has. (Elements that take bytes are bounded by the message
  // itself.)
  void zero_sized(std::size_t count) {
    if (count > input_words_) zero_sized_exceeded(count);
  }
  std::size_t input_words() const { return input_words_; }

  // A budget that only counts, for a part of a message checked on its own
  // (by one of several threads): no limit but the same input.
  static Budget counting(const Budget& of) {
    Budget b(0);
    b.input_words_ = of.input_words_;
    b.limit_ = b.remaining_ = SIZE_MAX;
    return b;
  }
  std::size_t charged() const { return limit_ - remaining_; }
  // Whether `cost`, as a counting budget charged it, fits what is left; takes it.
  bool take(std::size_t cost) {
    if (cost > remaining_) return false;
    remaining_ -= cost;
    return true;
  }
  template <class T>
  void charge_elements(std::size_t count) {
    if (count > remaining_ / sizeof(T)) exceeded(count * sizeof(T));
    charge(count * sizeof(T));
  }

 private:
  [[noreturn]] void exceeded(std::size_t bytes) const;
  [[noreturn]] void zero_sized_exceeded(std::size_t count) const;
  std::size_t input_words_;
  std::size_t limit_;
  std::size_t remaining_;
};

}  // namespace vorn_package::detail
