// A command's answer as a document, and one printer per format for any
// document. A document holds its title, what the text says of the result
// in sentences (its notes), its facts (from the result's table of them in
// <vorn_package/result_fields.hpp>) and its tables (from the rows' columns).
// JSON is the facts nested as their names say, with each table's rows under
// its key; CSV the main table; text and Markdown the title, the notes, the
// facts that have a heading, and the tables with their titles. A command
// builds its document and prints it; it writes no format of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <vorn_package/result_fields.hpp>

#include "render/rows.hpp"
#include "render/table.hpp"

namespace cli {

using nlohmann::ordered_json;

// How many of a result's rows a format shows: `top` when given; else every
// row for machines (JSON, CSV) and the first `text_rows` for people.
std::size_t rows_shown(std::size_t rows, std::optional<std::size_t> top, Format format, std::size_t text_rows);

// A value as people read it in a fact or a sentence: the one formatter of
// each display (a percent is "31.0%").
std::string value_text(double value, vorn_package::ColumnDisplay display);

// What the text says of the rows a table does not show.
enum class MoreRows {
  TopShowsMore,  // "  (N more; --top N shows more)"
  InJson,        // "  (N more in --json)"
};

struct DocumentTable {
  std::string key;  // the JSON key of its rows
  ordered_json json;
  std::vector<std::string> csv_header;
  Table people{{}};      // the rows shown, for text and Markdown
  std::size_t all = 0;   // rows there are
  std::string text_title;      // the line above it in text, if any
  std::string markdown_title;  // the paragraph above it in Markdown, if any
  MoreRows more = MoreRows::TopShowsMore;
  bool in_text = true, in_markdown = true;
  bool shown_when_empty = true;       // text and Markdown: an empty table's headings
  std::string markdown_when_empty;    // Markdown: what stands for it when it has no rows
};

// The rows of a result as a document's table: the first `shown` in every
// format (JSON all of them when `json_all`). `key_heading` heads a key
// column whose heading the row leaves to its caller ("Kernel"); `key_right`
// says whether its values are numbers.
template <class Row>
DocumentTable document_table(std::string key, std::span<const Row> rows, std::size_t shown,
                             std::string_view key_heading = "", bool key_right = false, bool json_all = false) {
  const std::span<const Row> first = rows.first(std::min(shown, rows.size()));
  DocumentTable table;
  table.key = std::move(key);
  table.json = rows_json(json_all ? rows : first);
  table.csv_header = csv_header<Row>();
  table.people = rows_table(first, key_heading, key_right);
  table.all = rows.size();
  return table;
}

class Document {
 public:
  // The first line of text ("Comparison by kernel:") and the Markdown
  // heading ("Run comparison by kernel: `a` → `b`").
  Document(std::string text_title, std::string markdown_title)
      : text_title_(std::move(text_title)), markdown_title_(std::move(markdown_title)) {}

  // The result's facts from its table of them, under `prefix` ("summary"
  // nests them one object deeper); in JSON in the table's order.
  template <class Summary>
  Document& facts(const Summary& summary) {
    vorn_package::for_each_fact<Summary>([&]<class F>(const F& fact) {
      using T = std::remove_cvref_t<decltype(vorn_package::fact_value<F>(summary))>;
      const T& value = vorn_package::fact_value<F>(summary);
      if constexpr (rows_detail::IsOptional<T>::value) {
        if (!value && fact.omitted_when_missing) return;
      }
      add_fact(fact.name, rows_detail::json_of<T>(value), fact.heading, fact.place == vorn_package::FactPlace::AfterTables,
               people_text(value, fact.display));
    });
    return *this;
  }
  // A fact of the question rather than the result ("by"), for JSON.
  Document& fact(std::string_view name, ordered_json value) {
    add_fact(name, std::move(value), "", false, "");
    return *this;
  }
  // Sentences: the lines under the title (text, indented) and the
  // paragraphs after them; Markdown's paragraphs.
  Document& text_line(std::string line) {
    text_lines_.push_back(std::move(line));
    return *this;
  }
  Document& text_paragraph(std::string paragraph) {
    text_paragraphs_.push_back(std::move(paragraph));
    return *this;
  }
  Document& markdown_paragraph(std::string paragraph) {
    markdown_paragraphs_.push_back(std::move(paragraph));
    return *this;
  }
  // A line after everything in text ("Picture: ...").
  Document& text_tail(std::string line) {
    text_tail_.push_back(std::move(line));
    return *this;
  }
  // A table; the first added is the one CSV holds.
  Document& table(DocumentTable table) {
    tables_.push_back(std::move(table));
    return *this;
  }

  ordered_json json() const;
  std::string csv() const;
  std::string text() const;
  std::string markdown() const;
  std::string render(Format format) const;

 private:
  template <class T>
  static std::string people_text(const T& value, vorn_package::ColumnDisplay display) {
    if constexpr (rows_detail::IsOptional<T>::value) {
      return value ? people_text(*value, display) : std::string("-");
    } else if constexpr (std::is_floating_point_v<T>) {
      return value_text(static_cast<double>(value), display);
    } else if constexpr (std::is_integral_v<T>) {
      return std::to_string(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(value);
    } else {
      return rows_detail::json_of<T>(value).dump();
    }
  }
  struct Fact {
    std::string name;
    ordered_json value;
    std::string heading;
    bool after_tables;
    std::string shown;  // for people
  };
  void add_fact(std::string_view name, ordered_json value, std::string_view heading, bool after_tables,
                std::string shown) {
    facts_.push_back({std::string(name), std::move(value), std::string(heading), after_tables, std::move(shown)});
  }
  std::string text_title_, markdown_title_;
  std::vector<Fact> facts_;
  std::vector<std::string> text_lines_, text_paragraphs_, markdown_paragraphs_, text_tail_;
  std::vector<DocumentTable> tables_;
};

// Prints the document in the format asked for.
void print_document(const Document& document, Format format);

}  // namespace cli
