// The mappings the fault guard watches (install_fault_guard() in
// mapped_file.hpp): fixed slots of plain values, which the signal handler
// reads without allocating or locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn_package::detail {

// A slot for a mapping while it lives (0: none left; the mapping is then
// unguarded, and a fault on it ends the process as it would anyway).
std::size_t watch_mapping(std::span<const std::uint8_t> bytes) noexcept;
void unwatch_mapping(std::size_t slot) noexcept;
// Whether the guard put zeros over a lost page of this slot's mapping.
bool mapping_faulted(std::size_t slot) noexcept;

}  // namespace vorn_package::detail
