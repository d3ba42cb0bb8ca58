#pragma once

#include <cstdint>

namespace vorn_package {

// Lays the samples of one tile, in their order, on a single 64-bit time line
// of cycles: the first sample starts at 0, and each reading advances from
// the previous one modulo 2^32, so counters that wrapped keep counting up
// and the samples of a tile never overlap. Traces, timelines and report
// frames place samples with it.
class SampleTimeline {
 public:
  // The start of the next sample on the time line; its end is that plus
  // (end_cycle - start_cycle) modulo 2^32.
  std::uint64_t place(std::uint32_t start_cycle, std::uint32_t end_cycle) noexcept {
    if (first_) {
      last_ = start_cycle;
      first_ = false;
    }
    now_ += static_cast<std::uint32_t>(start_cycle - last_);
    const std::uint64_t start = now_;
    now_ += static_cast<std::uint32_t>(end_cycle - start_cycle);
    last_ = end_cycle;
    return start;
  }
  // The end of the last sample placed.
  std::uint64_t now() const noexcept { return now_; }

 private:
  std::uint64_t now_ = 0;
  std::uint32_t last_ = 0;
  bool first_ = true;
};

}  // namespace vorn_package
