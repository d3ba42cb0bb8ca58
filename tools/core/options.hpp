// Checks of option values shared by the commands. A value that is not what
// the option takes is refused with the range it takes, never converted into
// something else: "-1" is no count (it would wrap to 2^64 - 1), "nan" no
// percentage (it would turn a gate off), "1e3" or " 5" no whole number.
#pragma once

#include <cstdint>

#include <CLI/CLI.hpp>

namespace cli {

// Decimal digits only, from min to max.
CLI::Validator whole_number(std::uint64_t min, std::uint64_t max);
// A finite number of at least 0.
CLI::Validator finite_non_negative();

}  // namespace cli
