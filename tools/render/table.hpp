// The tables commands print, in the format the user asks for: text for a
// terminal (names escaped, columns aligned), CSV for a spreadsheet or a
// script (RFC 4180), Markdown for a pull-request comment (cells escaped so
// that no name breaks the table or injects markup). JSON documents are each
// command's own, and `--json` is the shorthand of `--format json`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace cli {

enum class Format { Text, Json, Csv, Markdown };

// --format text|json|csv|markdown and --json on a command; format_of()
// reads them once the command line is parsed.
struct FormatOption {
  std::string name = "text";
  bool json = false;
  Format format() const;
};
// `csv_holds`, when given, says what a command's CSV and Markdown hold.
void add_format_option(CLI::App& command, FormatOption& option, const char* csv_holds = nullptr);

// "physical_tile" as a heading: "Physical tile".
std::string heading_of(std::string_view name);

// A text's width in columns, measured in code points, so that names in any
// script align.
std::size_t width(const std::string& text);

struct Column {
  std::string heading;
  bool right = true;  // numbers right-aligned
};

// The widest a cell of a text table is shown, in characters.
inline constexpr std::size_t kTextCellWidth = 60;

class Table {
 public:
  explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
  void add(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  std::size_t size() const { return rows_.size(); }

  // Indented by two spaces, a column's cells padded to its widest, a cell
  // longer than kTextCellWidth characters shortened with an ellipsis.
  std::string text() const;
  std::string csv() const;
  std::string markdown() const;
  std::string render(Format format) const;  // text, CSV or Markdown

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

// A Markdown table cell: |, \, `, <, > and * escaped, controls shown as text.
std::string markdown_cell(const std::string& text);

}  // namespace cli
