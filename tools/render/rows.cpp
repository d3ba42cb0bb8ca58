/*
 * Turns numbers into text for each column display, and builds the percent-change and grouped-count
 * phrases used in sentences. json_rows_csv writes CSV from JSON rows: it looks each header name up
 * in the row and splits dotted names to reach one level into a nested object.
 */
#include "render/rows.hpp"

#include <cmath>

namespace cli {
namespace rows_detail {

using vorn_package::ColumnDisplay;

std::string number_text(double value, ColumnDisplay display) {
  switch (display) {
    case ColumnDisplay::Tenths: return fmt::format("{:.1f}", value);
    case ColumnDisplay::Thousandths: return fmt::format("{:.3f}", value);
    // Example: 2.5 shows "3" and -2.5 shows "-3".
    case ColumnDisplay::Whole: return fmt::format("{:.0f}", std::round(value));  // half away from zero
    case ColumnDisplay::General: return fmt::format("{:.6g}", value);
    case ColumnDisplay::Percent: return fmt::format("{:.1f}%", value);
    case ColumnDisplay::SignedPercent: return fmt::format("{:+.1f}%", value);
    // Example: 1.5 shows "+1.5" and -2 shows "-2".
    case ColumnDisplay::Signed: return fmt::format("{:+}", value);
    default: return fmt::format("{}", value);
  }
}

std::string number_text(std::uint64_t value, ColumnDisplay display) {
  switch (display) {
    case ColumnDisplay::Hex: return hex(value);
    // An unsigned value is never negative, so the sign is always "+": 0 shows "+0".
    case ColumnDisplay::Signed: return fmt::format("+{}", value);
    default: return std::to_string(value);
  }
}

std::string number_text(std::int64_t value, ColumnDisplay display) {
  if (display == ColumnDisplay::Signed) return fmt::format("{:+}", value);
  return std::to_string(value);
}

// `kind` indexes kStepKindNames, so it must be below kStepKindCount.
std::string_view kind_heading(std::size_t kind) {
  // The kinds' columns are narrow: Synchronization is "Sync".
  return kind == static_cast<std::size_t>(vorn_package::ProfileStepKind::Synchronization)
             ? std::string_view("Sync")
             : vorn_package::kStepKindNames[kind];
}

}  // namespace rows_detail

std::string percent_change(std::optional<double> percent, std::string_view none) {
  return percent ? rows_detail::number_text(*percent, vorn_package::ColumnDisplay::SignedPercent) : std::string(none);
}

std::string signed_grouped(std::int64_t value) {
  // The magnitude is taken in unsigned arithmetic so the most negative int64 does not overflow on
  // negation.
  const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out = value > 0 ? "+" : value < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit whose remaining count is a multiple of three: "6110" gets one
    // before the "1", giving "6,110".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string json_rows_csv(const std::vector<std::string>& header, const ordered_json& rows) {
  auto cell = [](const ordered_json& value) -> std::string {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    // Numbers, booleans and nested values are dumped compactly; invalid UTF-8 is replaced instead
    // of throwing.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  };
  Table table([&] {
    std::vector<Column> columns;
    // Alignment does not matter here, because Table::csv writes only headings and cells.
    for (const std::string& name : header) columns.push_back({name, true});
    return columns;
  }());
  for (const ordered_json& row : rows) {
    std::vector<std::string> cells;
    cells.reserve(header.size());
    for (const std::string& name : header) {
      // A nested object's field: NAME.FIELD.
      const std::size_t dot = name.find('.');
      // An exact key is tried first; otherwise only the first dot splits, so "kinds.Compute" reads
      // row["kinds"]["Compute"].
      if (row.contains(name)) {
        cells.push_back(cell(row[name]));
      } else if (dot != std::string::npos && row.contains(name.substr(0, dot)) &&
                 row[name.substr(0, dot)].is_object()) {
        const ordered_json& inner = row[name.substr(0, dot)];
        const std::string field = name.substr(dot + 1);
        cells.push_back(inner.contains(field) ? cell(inner[field]) : std::string());
      } else {
        // An absent value still takes its cell, so every row has one cell per header name.
        cells.emplace_back();
      }
    }
    table.add(std::move(cells));
  }
  return table.csv();
}

}  // namespace cli
