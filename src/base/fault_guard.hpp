// The mappings the fault guard watches (install_fault_guard() in
// mapped_file.hpp): fixed slots of plain values, which the signal handler
// reads without allocating or locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn_package::detail {

// A slot for a mapping while it lives (0: none left; the mapping is then
// unguarded, and a fault on it ends the process as it would anyway), with
// the file it maps (open while the mapping lives; -1 for memory that is no
// file of ours) and that file's modification time when it was mapped.
std::size_t watch_mapping(std::span<const std::uint8_t> bytes, int fd, std::int64_t mtime_ns) noexcept;
void unwatch_mapping(std::size_t slot) noexcept;
// Whether the guard put zeros over a lost page of this slot's mapping.
bool mapping_faulted(std::size_t slot) noexcept;

// A view's read failed although its open() had checked every pointer: the
// bytes at `at` changed since (another process rewrote the mapped file in
// place). The mapping holding `at` is marked as changed, so that its file's
// check_unchanged() fails and no answer is taken from what was read.
void note_changed_bytes(const void* at) noexcept;
// Whether the file of the watched mapping that holds `at` changed since it
// was mapped (shortened, written, or a page lost); false for bytes no
// watched mapping holds. A system call: for the rare read that would make
// a reader do much work.
bool mapping_changed_at(const void* at) noexcept;
// Whether this file changed since it was mapped, as above.
bool file_changed(int fd, std::size_t mapped_size, std::int64_t mtime_ns) noexcept;
// How many such reads found no watched mapping around them (bytes a caller
// mapped or lent itself).
std::uint64_t unattributed_changes() noexcept;

}  // namespace vorn_package::detail
