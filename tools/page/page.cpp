// The page's HTML: the sections the script fills, the data, the pictures.

#include "page/page.hpp"

#include <fmt/format.h>

#include <vorn_package/result_fields.hpp>
#include <vorn_package/version.hpp>

#include "page/page_assets.hpp"
#include "render/text.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;
using vorn_package::version;

// An SVG picture placed in the page: without its XML declaration, and with
// its width left to the page (its viewBox keeps the proportions).
std::string inline_svg(std::string svg) {
  // Drops everything up to and including the first newline. If the declaration has no newline
  // after it, find gives npos, npos + 1 wraps to 0, and nothing is erased.
  if (svg.starts_with("<?xml")) svg.erase(0, svg.find('\n') + 1);
  return svg;
}

// The id is used three times: as the section's id, in its aria-labelledby, and as "{id}-title" on
// the heading. The section is left open, so each caller closes it with "</section>". The title is
// inserted unescaped.
std::string section_heading(const char* id, const char* title) {
  return fmt::format("<section id=\"{0}\" aria-labelledby=\"{0}-title\">\n<h2 id=\"{0}-title\">{1}</h2>\n", id, title);
}

}  // namespace

std::string script_json(const ordered_json& json) {
  const std::string text = json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// One entry per result row type, keyed by its table's name, each an array of its columns in
// for_each_column's order. The display kind is turned into text so the script can pick its
// formatter by name.
ordered_json page_columns() {
  ordered_json out = ordered_json::object();
  vorn_package::for_each_result_row([&]<class Row>() {
    ordered_json columns = ordered_json::array();
    vorn_package::for_each_column<Row>([&](const auto& c) {
      columns.push_back({{"name", c.name}, {"heading", c.heading}, {"display", to_string(c.display)}, {"none", c.none}});
    });
    out[std::string(vorn_package::ResultColumns<Row>::name)] = std::move(columns);
  });
  return out;
}

// The policy lets the page fetch nothing: images only as data URLs (the heatmap's PNG), style and
// script only inline, which is why every part is embedded. Only the title is escaped; the version
// and kPageStyle go in as they are.
std::string page_head(std::string_view title) {
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<meta name="generator" content="vorn-package {}">
<title>{} · vorn-package</title>
<style>
{}</style>
</head>
<body>
)",
                     version(), xml_escape(title), kPageStyle);
}

std::string page_end(std::string_view footer, const ordered_json& data, const ordered_json& page,
                     std::string_view script) {
  // Starts with "</main>", so a caller must have opened <main> after page_head. Both JSON elements
  // come before the script, so they are in the document when it runs, and kPageKit precedes the
  // page's own script so its shared functions are defined first.
  return fmt::format(R"(</main>
<footer>{}</footer>
<script type="application/json" id="vorn-data">{}</script>
<script type="application/json" id="vorn-page">{}</script>
<script>
{}{}</script>
</body>
</html>
)",
                     footer, script_json(data), script_json(page), kPageKit, script);
}

std::string page_html(PageParts parts) {
  // The report path serves as title and as heading; each place escapes it once.
  std::string html = page_head(parts.run);
  html += fmt::format("<header>\n<h1>Run <span class=\"path\">{}</span></h1>\n<nav aria-label=\"Sections\"></nav>\n"
                      "</header>\n<main>\n",
                      xml_escape(parts.run));
  html += section_heading("whatif", "What to speed up first");
  html += "<p class=\"answer\" id=\"whatif-answer\"></p>\n<dl class=\"facts\" id=\"whatif-facts\"></dl>\n"
          "<p class=\"note\">Per kernel, its share of the cycles on all tiles against its share of the critical "
          "path, the slowest tile's work from barrier to barrier: only the second makes the run longer.</p>\n"
          "<div class=\"bars\" id=\"whatif-bars\"></div>\n"
          "<div class=\"table\" id=\"whatif-table\"></div>\n</section>\n";
  html += section_heading("run", "The run");
  html += "<dl class=\"facts\" id=\"run-facts\"></dl>\n<div class=\"kinds\" id=\"run-kinds\"></div>\n</section>\n";
  html += section_heading("kernels", "Kernels");
  html += "<p class=\"note\">The heaviest kernels by their cycles on all tiles. Select a heading to sort.</p>\n"
          "<div class=\"table\" id=\"kernels-table\"></div>\n</section>\n";
  html += section_heading("supersteps", "Supersteps");
  html += "<p class=\"note\">Imbalance per superstep: the cycles a perfect balance of the tiles' busy time would save.</p>\n"
          "<figure class=\"chart\" id=\"imbalance-chart\"></figure>\n"
          "<h3>Tiles × supersteps</h3>\n<p class=\"note\">Each cell a tile's busy cycles as a share of its superstep's "
          "busiest tile; each superstep's straggler marked.</p>\n";
  // The heatmap is always drawn; its SVG goes in as markup, not escaped.
  html += fmt::format("<figure class=\"picture\" id=\"heatmap\">{}</figure>\n", inline_svg(std::move(parts.heatmap)));
  html += "<h3>Stragglers</h3>\n<p class=\"note\">The tiles the others waited for, and in how many supersteps.</p>\n"
          "<div class=\"table\" id=\"stragglers-table\"></div>\n</section>\n";
  html += section_heading("timeline", "Timeline");
  // The timeline section is always listed; only its content depends on whether a clock gave times.
  if (parts.timeline) {
    html += fmt::format("<figure class=\"picture\" id=\"timeline-picture\">{}</figure>\n</section>\n",
                        inline_svg(std::move(*parts.timeline)));
  } else {
    html += "<p class=\"note\">The report has no clock (0 Hz): there are no times to draw.</p>\n</section>\n";
  }
  // The memory section and the ids the script fills in it exist only when a memory picture was
  // given.
  if (parts.memory) {
    html += section_heading("memory", "Memory");
    html += "<dl class=\"facts\" id=\"memory-facts\"></dl>\n";
    html += fmt::format("<figure class=\"picture\" id=\"memory-picture\">{}</figure>\n", inline_svg(std::move(*parts.memory)));
    html += "<h3>Fullest tiles</h3>\n<div class=\"table\" id=\"memory-tiles-table\"></div>\n"
            "<h3>Largest labels</h3>\n<div class=\"table\" id=\"memory-labels-table\"></div>\n</section>\n";
  }
  // Unlike the other optional sections, this one depends on the data holding a "compare" document,
  // not on a picture.
  if (parts.data.contains("compare")) {
    html += section_heading("changes", "Changes since the base run");
    html += "<p class=\"change\" id=\"run-change\"></p>\n<h3>Top movers on all tiles</h3>\n"
            "<div class=\"table\" id=\"changes-table\"></div>\n"
            "<h3>Top movers on the critical path</h3>\n<p class=\"note\">What each kernel added to the run: its "
            "cycles on the slowest tile from barrier to barrier, in each run.</p>\n"
            "<p class=\"change\" id=\"critical-change\"></p>\n"
            "<div class=\"table\" id=\"critical-changes-table\"></div>\n</section>\n";
  }
  html += page_end(fmt::format("Made by vorn-package {}. Every section names the command that gives its full data.",
                               version()),
                   parts.data, parts.page, kPageScript);
  return html;
}

}  // namespace cli
