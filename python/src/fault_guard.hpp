// Mapped files that change under the module. A mapping shows a file as it is
// now: if another process shortens a file the module has mapped, touching
// the lost pages raises SIGBUS, which would kill the interpreter. Every file
// the module maps is registered here; a fault on one is absorbed (the lost
// pages read as zeros from then on, which views take as absent fields, never
// as a way out of bounds) and the file is marked as changed. A library
// operation during which a fault was absorbed raises PackageIoError "changed
// while being read" naming the file, instead of returning what it made of
// the zeros.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <vorn_package/mapped_file.hpp>

namespace vorn_package::python {

// Maps a file (MappedFile::open), registered while the result lives.
std::expected<std::shared_ptr<const MappedFile>, PackageError> map_guarded(const std::filesystem::path& path);

// Faults absorbed so far, and the file of the latest.
std::uint64_t absorbed_faults();
const char* latest_changed_file();

// Whether a fault was absorbed on this mapping's bytes.
bool changed(const MappedFile& file);

void install_fault_guard();

}  // namespace vorn_package::python
