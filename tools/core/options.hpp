// Checks of option values shared by the commands. A value that is not what
// the option takes is refused with the range it takes, never converted into
// something else: "-1" is no count (it would wrap to 2^64 - 1), "nan" no
// percentage (it would turn a gate off), "1e3" or " 5" no whole number.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli {

// Decimal digits only, from min to max.
CLI::Validator whole_number(std::uint64_t min, std::uint64_t max);
// A finite number of at least 0.
CLI::Validator finite_non_negative();

// A --by option over a list of values (the library's table of them): their
// names are its choices and its help ("kernel, operation or kind"); `by`
// holds the default.
template <class Value, std::size_t N>
CLI::Option* add_choice_option(CLI::App& command, const char* name, std::string& by, std::span<const Value, N> values) {
  std::vector<std::string> names;
  for (Value v : values) names.emplace_back(to_string(v));
  std::string help;
  for (std::size_t i = 0; i < names.size(); ++i) help += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return command.add_option(name, by, help)->check(CLI::IsMember(names))->capture_default_str();
}

// "KEY=PCT" of a repeatable option (--faster, --slow): split at its last
// '=' (a key may hold one), the percent in (low, high] and written with at
// most 15 significant digits (a double holds those exactly as written);
// a key given twice is refused. `form` names the key in the message
// ("KERNEL").
struct KeyPercent {
  std::string key;
  double percent = 0;
};
std::vector<KeyPercent> key_percents(const char* option, std::string_view form, const std::vector<std::string>& texts,
                                     double low, double high);

}  // namespace cli
