#include "core/options.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace cli {

CLI::Validator whole_number(std::uint64_t min, std::uint64_t max) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
          return fmt::format("'{}' is not a whole number", text);
        }
        if (error == std::errc::result_out_of_range || value < min || value > max) {
          return fmt::format("{} is out of range: it takes {} to {}", text, min, max);
        }
        return {};
      },
      fmt::format("UINT:[{} - {}]", min, max));
}

CLI::Validator finite_non_negative() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (text.empty() || stop != end || error != std::errc() || !std::isfinite(value) || value < 0) {
          return fmt::format("'{}' is not a finite number of at least 0", text);
        }
        return {};
      },
      "NUMBER >= 0");
}

}  // namespace cli
