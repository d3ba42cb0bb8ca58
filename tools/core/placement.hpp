// Messages built where they will be written: in the output file's mapping,
// or where it cannot be mapped, in a scratch file copied out.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/output.hpp"

namespace cli {

// Bytes built where they will be written: `n` bytes of the output's
// mapping (Output::map). Where the output cannot be mapped (standard
// output, a compressed file), they are built in an unnamed scratch file in
// the temporary directory and copied out, so that a report of GBs takes
// the page cache rather than the process's memory; failing that, in memory.
// Zeroed and aligned for a Cap'n Proto message either way. keep(used) ends
// it, the first `used` bytes written.
class Placement {
 public:
  Placement(Output& output, std::uint64_t n);
  ~Placement();
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  std::span<std::uint8_t> bytes() const { return bytes_; }
  void keep(std::uint64_t used);

 private:
  enum class Where { Output, Scratch, Memory };
  Output& output_;
  Where where_ = Where::Output;
  std::vector<std::uint64_t> memory_;  // words
  std::span<std::uint8_t> bytes_;
};

// A Placement made when a library function asks for its bytes (its
// `place(size)` callback, which must not throw). A failure to make it (a
// full disk) is kept, and thrown by rethrow() once that function has
// returned: it is then told as the file's error, not as the library's.
class PlaceOnDemand {
 public:
  explicit PlaceOnDemand(Output& output) : output_(output) {}
  std::function<std::span<std::uint8_t>(std::uint64_t)> place();
  void rethrow() const;
  void keep(std::uint64_t used) { placement_->keep(used); }

 private:
  Output& output_;
  std::optional<Placement> placement_;
  std::exception_ptr failed_;
};

}  // namespace cli
