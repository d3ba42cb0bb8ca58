/*
 * Measures a record binding's slices: the largest file_offset + size, saturating.
 */
#include <vorn_package/records.hpp>

#include "package/binding_size.hpp"

namespace vorn_package {

std::uint64_t binding_size(const Binding& binding) { return detail::slices_extent(binding.slices); }

}  // namespace vorn_package
