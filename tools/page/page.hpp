// The page of a run as HTML: its sections, the data its script draws them
// from (embedded once, as JSON) and the pictures, embedded; the page loads
// nothing from anywhere. What goes into it is the `html` command's to make.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cli {

struct PageParts {
  std::string run;  // the report's path, for the title
  // The documents the commands print: report, imbalance, and when given
  // memory and compare; the script draws from them.
  nlohmann::ordered_json data;
  // The page's own facts for the script: paths, version, largest labels.
  nlohmann::ordered_json page;
  std::string heatmap;                 // SVG
  std::optional<std::string> timeline;  // SVG; none for a run without a clock
  std::optional<std::string> memory;    // SVG, with a package
};

std::string page_html(PageParts parts);

// What every page opens with, up to its <body>: the page may load nothing
// (its policy says so), and carries its style. The title is text.
std::string page_head(std::string_view title);

// What every page ends with, from the end of its <main>: its footer (markup),
// its data and its own facts as JSON, and its script after the script kit.
std::string page_end(std::string_view footer, const nlohmann::ordered_json& data, const nlohmann::ordered_json& page,
                     std::string_view script);

// JSON that may stand inside a <script> element: "<", ">" and "&" occur
// only inside strings, where their \u escapes mean the same, so no text from
// a file can end the element or open a comment.
std::string script_json(const nlohmann::ordered_json& json);

// Every result table's columns as the pages' scripts show them: name,
// heading, how each value reads (one formatter per display), and what a
// missing one reads as.
nlohmann::ordered_json page_columns();

}  // namespace cli
