/*
 * Parses the output format option, turns field names into headings, escapes cells for CSV and
 * Markdown, and renders a Table three ways. Text pads each column to its widest heading or
 * shortened cell, measured in UTF-8 code points. CSV quotes cells and ends lines with CRLF.
 * Markdown writes a pipe table with an alignment row.
 */
#include "render/table.hpp"

#include <algorithm>
#include <cctype>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/cli.hpp"
#include "render/text.hpp"

namespace cli {

Format FormatOption::format() const {
  // The --json flag wins over any --format value.
  if (json || name == "json") return Format::Json;
  if (name == "csv") return Format::Csv;
  if (name == "markdown") return Format::Markdown;
  return Format::Text;
}

void add_format_option(CLI::App& command, FormatOption& option, const char* csv_holds) {
  command.add_option("--format", option.name,
                     csv_holds ? fmt::format("text, json, csv or markdown ({})", csv_holds) : "text, json, csv or markdown")
      ->check(CLI::IsMember({"text", "json", "csv", "markdown"}))
      ->capture_default_str();
  command.add_flag("--json", option.json, "One JSON document (--format json)");
}

// Example: "file_offset" becomes "File offset".
std::string heading_of(std::string_view name) {
  std::string heading(name);
  for (char& c : heading) {
    if (c == '_') c = ' ';
  }
  if (!heading.empty()) heading[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(heading[0])));
  return heading;
}

std::size_t width(const std::string& text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" in two bytes has
  // width 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

namespace {

std::string csv_cell(const std::string& text) {
  // A cell is quoted only when it holds a comma, a quote, CR or LF; a quote inside is doubled, so
  // a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::string markdown_cell(const std::string& text) {
  std::string out;
  for (char c : display(text)) {
    switch (c) {
      // Markdown's syntax characters get a backslash, and angle brackets and ampersands become
      // entities, so a cell's text cannot form markup or HTML.
      case '|': case '\\': case '`': case '*': case '_': case '[': case ']':
        out += '\\';
        out += c;
        break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Table::text() const {
  std::vector<std::size_t> widths(columns_.size());
  std::vector<std::vector<std::string>> shown;
  shown.reserve(rows_.size());
  // Each width starts at its heading's width and grows to the widest shortened cell in the column.
  for (std::size_t c = 0; c < columns_.size(); ++c) widths[c] = width(columns_[c].heading);
  for (const auto& row : rows_) {
    auto& cells = shown.emplace_back();
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      // A name thousands of characters long would make the table as wide:
      // text shortens it (JSON and CSV keep it whole).
      cells.push_back(shorten(display(c < row.size() ? row[c] : std::string()), kTextCellWidth));
      widths[c] = std::max(widths[c], width(cells.back()));
    }
  }
  auto line = [&](auto cell_of) {
    std::string out = " ";
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const std::string& cell = cell_of(c);
      const std::string pad(widths[c] - width(cell), ' ');
      out += ' ';
      // A left-aligned last column gets no trailing padding, so lines do not end in spaces.
      out += columns_[c].right ? pad + cell : (c + 1 == columns_.size() ? cell : cell + pad);
    }
    return out + '\n';
  };
  std::string out = line([&](std::size_t c) -> const std::string& { return columns_[c].heading; });
  for (const auto& cells : shown) out += line([&](std::size_t c) -> const std::string& { return cells[c]; });
  return out;
}

std::string Table::csv() const {
  std::string out;
  auto line = [&](auto cell_of) {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (c) out += ',';
      out += csv_cell(cell_of(c));
    }
    // CSV lines end in CRLF, as RFC 4180 has them.
    out += "\r\n";
  };
  line([&](std::size_t c) { return columns_[c].heading; });
  for (const auto& row : rows_) line([&](std::size_t c) { return c < row.size() ? row[c] : std::string(); });
  return out;
}

std::string Table::markdown() const {
  std::string out = "|";
  for (const Column& c : columns_) out += fmt::format(" {} |", markdown_cell(c.heading));
  out += "\n|";
  for (const Column& c : columns_) out += c.right ? " ---: |" : " :--- |";
  out += '\n';
  for (const auto& row : rows_) {
    out += '|';
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      out += fmt::format(" {} |", markdown_cell(c < row.size() ? row[c] : std::string()));
    }
    out += '\n';
  }
  return out;
}

std::string Table::render(Format format) const {
  switch (format) {
    case Format::Csv: return csv();
    case Format::Markdown: return markdown();
    // JSON has no table form here and falls back to text.
    default: return text();
  }
}

}  // namespace cli
