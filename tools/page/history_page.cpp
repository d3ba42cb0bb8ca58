/*
 * Builds the history page as one HTML string: page_head opens it, a header and two empty sections
 * follow for the script to fill, and page_end closes it with the history JSON, a small page object
 * and kHistoryScript. The page object gives the script the tool's version, every result table's
 * columns and the text that stands for an empty key.
 */
#include "page/history_page.hpp"

#include <fmt/format.h>

#include <vorn_package/analysis.hpp>
#include <vorn_package/version.hpp>

#include "core/keys.hpp"
#include "page/page.hpp"
#include "page/page_assets.hpp"
#include "render/text.hpp"

namespace cli {

std::string history_page_html(const nlohmann::ordered_json& history) {
  const nlohmann::ordered_json page = {{"version", std::string(vorn_package::version())},
                                       {"columns", page_columns()},
                                       {"empty_key", std::string(kEmptyKey)}};
  // A history without a "by" field gives an empty string here, and the title then reads "History
  // by " with nothing after it.
  const std::string by = history.value("by", "");
  std::string html = page_head("History by " + by);
  // `by` is escaped here because this is markup; page_head escapes the title on its own, so `by`
  // is passed to it raw.
  html += fmt::format(R"(<header>
<h1>History by {}</h1>
<p class="note" id="span"></p>
<nav aria-label="Sections"></nav>
</header>
<main>
<section id="changes" aria-labelledby="changes-title">
<h2 id="changes-title">Change points</h2>
<p class="note">Where a series changed for good: the medians before and after differ by the threshold times the noise, and by the minimum change. Newest first.</p>
<div class="table" id="changes-table"></div>
</section>
<section id="series" aria-labelledby="series-title">
<h2 id="series-title">Series</h2>
<p class="note">Each series run by run, oldest on the left: its change points marked, and each segment's level (its median) drawn between them.</p>
<div id="charts"></div>
</section>
)",
                      xml_escape(by));
  // The footer is markup and goes in unescaped; page_end also closes the <main> opened above.
  html += page_end(fmt::format("Made by vorn-package {}. The data are the JSON of <code>vorn-package history --json</code>, "
                               "embedded in the element with the id vorn-data.",
                               vorn_package::version()),
                   history, page, kHistoryScript);
  return html;
}

}  // namespace cli
