/*
 * Renders a Document in four formats from the facts, sentences and tables its builder methods
 * gathered. json() nests each fact under its dotted name and puts each table's rows under the
 * table's key. Facts go either before or after the tables, and ordered_json keeps that insertion
 * order. csv() writes only the first table, cut to the rows text shows. text() and markdown() lay
 * out the title, the notes, the headed facts and each table, with a note counting the rows left
 * out. render() picks one of these by format, and print_document() writes the result.
 */
#include "render/document.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/standard_output.hpp"

namespace cli {

// Example: 50 rows with no `top` and text_rows 20 shows 20 in text but 50 in JSON; `top` 100 shows
// min(50, 100) = 50.
std::size_t rows_shown(std::size_t rows, std::optional<std::size_t> top, Format format, std::size_t text_rows) {
  const bool for_machines = format == Format::Json || format == Format::Csv;
  return std::min(rows, top.value_or(for_machines ? rows : text_rows));
}

std::string value_text(double value, vorn_package::ColumnDisplay display) {
  return rows_detail::number_text(value, display);
}

namespace {

// Sets `value` at a dotted path of `doc`, making the objects on the way.
void set_at(ordered_json& doc, std::string_view path, ordered_json value) {
  ordered_json* at = &doc;
  // Each segment before a dot indexes one level deeper, and operator[] makes missing keys into
  // objects: "summary.total" sets doc["summary"]["total"].
  for (std::size_t dot; (dot = path.find('.')) != std::string_view::npos; path = path.substr(dot + 1)) {
    at = &(*at)[std::string(path.substr(0, dot))];
  }
  (*at)[std::string(path)] = std::move(value);
}

std::string more_text(const DocumentTable& t) {
  // Example: all 50 with 20 in the people table gives "  (30 more; --top N shows more)".
  const std::size_t hidden = t.all - t.people.size();
  if (hidden == 0) return "";
  return t.more == MoreRows::InJson ? fmt::format("  ({} more in --json)\n", hidden)
                                    : fmt::format("  ({} more; --top N shows more)\n", hidden);
}

}  // namespace

ordered_json Document::json() const {
  ordered_json doc = ordered_json::object();
  // Facts before the tables are inserted first so their keys lead the object; after_tables facts
  // follow the table keys.
  for (const Fact& f : facts_) {
    if (!f.after_tables) set_at(doc, f.name, f.value);
  }
  for (const DocumentTable& t : tables_) doc[t.key] = t.json;
  for (const Fact& f : facts_) {
    if (f.after_tables) set_at(doc, f.name, f.value);
  }
  return doc;
}

std::string Document::csv() const {
  if (tables_.empty()) return "";
  const DocumentTable& main = tables_.front();
  // With json_all the JSON holds every row while people holds only the shown ones, so CSV cuts the
  // JSON to people's count: 50 JSON rows and 20 shown give 20 CSV rows.
  return json_rows_csv(main.csv_header, main.json.size() > main.people.size()
                                            ? ordered_json(std::vector<ordered_json>(
                                                  main.json.begin(),
                                                  main.json.begin() + static_cast<std::ptrdiff_t>(main.people.size())))
                                            : main.json);
}

std::string Document::text() const {
  std::string out = text_title_ + "\n";
  for (const std::string& line : text_lines_) out += "  " + line + "\n";
  for (const Fact& f : facts_) {
    if (!f.heading.empty()) out += fmt::format("  {}: {}\n", f.heading, f.shown);
  }
  for (const std::string& p : text_paragraphs_) out += "\n" + p + "\n";
  // Whether anything precedes the first printed table, so one blank line separates them.
  bool before = !text_lines_.empty() || !text_paragraphs_.empty() ||
                std::any_of(facts_.begin(), facts_.end(), [](const Fact& f) { return !f.heading.empty(); });
  bool printed = false;
  for (const DocumentTable& t : tables_) {
    // Tables kept out of text, and empty tables not shown when empty, print nothing and do not
    // change the blank-line state.
    if (!t.in_text || (!t.shown_when_empty && t.all == 0)) continue;
    if (before) out += "\n";
    before = false;
    // A blank line goes before a title only after an earlier table was printed.
    if (!t.text_title.empty()) out += (printed ? "\n" : "") + t.text_title + "\n";
    out += t.people.text() + more_text(t);
    printed = true;
  }
  for (const std::string& line : text_tail_) out += "\n" + line + "\n";
  return out;
}

std::string Document::markdown() const {
  std::string out = "### " + markdown_title_ + "\n\n";
  for (const std::string& p : markdown_paragraphs_) out += p + "\n\n";
  for (const Fact& f : facts_) {
    if (!f.heading.empty()) out += fmt::format("{}: {}.\n\n", markdown_cell(f.heading), markdown_cell(f.shown));
  }
  bool printed = false;
  for (const DocumentTable& t : tables_) {
    if (!t.in_markdown) continue;
    if (t.all == 0 && !t.markdown_when_empty.empty()) {
      out += t.markdown_when_empty;
      printed = true;
      continue;
    }
    if (!t.shown_when_empty && t.all == 0) continue;
    if (!t.markdown_title.empty()) out += (printed ? "\n" : "") + t.markdown_title + "\n\n";
    out += t.people.markdown();
    if (t.people.size() < t.all) out += fmt::format("\n{} more not shown.\n", t.all - t.people.size());
    printed = true;
  }
  return out;
}

std::string Document::render(Format format) const {
  switch (format) {
    case Format::Json: return json().dump(2) + "\n";
    case Format::Csv: return csv();
    case Format::Markdown: return markdown();
    case Format::Text: return text();
  }
  // Reached only if `format` holds a value no case names.
  return text();
}

void print_document(const Document& document, Format format) { print_out(document.render(format)); }

}  // namespace cli
