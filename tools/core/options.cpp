/*
 * Turns option text into values without silent conversion. whole_number and finite_non_negative
 * build CLI11 validators, which return an error message or an empty string. key_percents parses
 * repeated KEY=PCT arguments and stops the command through fail at the first bad one.
 */
#include "core/options.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/cli.hpp"

namespace cli {

CLI::Validator whole_number(std::uint64_t min, std::uint64_t max) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        // from_chars alone would accept the prefix of "12x"; requiring digits only, and stop at
        // the end, refuses such text and "-1" before the range is looked at.
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
          return fmt::format("'{}' is not a whole number", text);
        }
        // An over-long run of digits, such as twenty nines, is a whole number out of range, so it
        // gets the range message rather than the format one.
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
        // from_chars reads "inf" and "nan", so isfinite is what refuses them.
        if (text.empty() || stop != end || error != std::errc() || !std::isfinite(value) || value < 0) {
          return fmt::format("'{}' is not a finite number of at least 0", text);
        }
        return {};
      },
      "NUMBER >= 0");
}

std::vector<KeyPercent> key_percents(const char* option, std::string_view form, const std::vector<std::string>& texts,
                                     double low, double high) {
  std::vector<KeyPercent> out;
  for (const std::string& text : texts) {
    const auto equals = text.rfind('=');
    const auto refuse = [&] {
      fail(kIoError, option, fmt::format("'{}' is not {}=PERCENT (above {}, at most {})", display(text), form, low, high));
    };
    if (equals == std::string::npos || equals == 0) refuse();
    const std::string_view number = std::string_view(text).substr(equals + 1);
    double percent = 0;
    const auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), percent);
    // Written as negations so that a NaN, which fails every comparison, is refused too.
    if (number.empty() || error != std::errc() || stop != number.data() + number.size() || !(percent > low) ||
        !(percent <= high)) {
      refuse();
    }
    // Significant digits as written: the mantissa's, without leading zeros
    // or the fraction's trailing ones.
    std::string_view mantissa = number.substr(0, number.find_first_of("eE"));
    std::string digits;
    for (char c : mantissa) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (mantissa.find('.') != std::string_view::npos) {
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
    }
    // Leading zeros are skipped by position, and an all-zero string counts as having none. For
    // "012.50": digits "01250", the trailing zero dropped to "0125", the first non-zero digit at
    // index 1, so 3 significant digits.
    if (digits.size() - std::min(digits.size(), digits.find_first_not_of('0')) > 15) {
      fail(kIoError, option,
           fmt::format("'{}': a percent is taken exactly as written, to at most 15 significant digits", display(text)));
    }
    KeyPercent parsed{text.substr(0, equals), percent};
    for (const KeyPercent& before : out) {
      if (before.key == parsed.key) {
        fail(kIoError, option, fmt::format("'{}' is given twice; give each once", display(parsed.key)));
      }
    }
    out.push_back(std::move(parsed));
  }
  return out;
}

}  // namespace cli
