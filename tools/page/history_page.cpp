#include "page/history_page.hpp"

#include <fmt/format.h>

#include <vorn_package/analysis.hpp>
#include <vorn_package/version.hpp>

#include "core/keys.hpp"
#include "page/page.hpp"
#include "page/page_assets.hpp"

namespace cli {

std::string history_page_html(const nlohmann::ordered_json& history) {
  const nlohmann::ordered_json page = {{"version", std::string(vorn_package::version())},
                                       {"columns", page_columns()},
                                       {"empty_key", std::string(kEmptyKey)}};
  const std::string by = history.value("by", "");
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<meta name="generator" content="vorn-package {0}">
<title>History by {1} · vorn-package</title>
<style>
{2}</style>
</head>
<body>
<header>
<h1>History by {1}</h1>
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
</main>
<footer>Made by vorn-package {0}. The data are the JSON of <code>vorn-package history --json</code>, embedded in the element with the id vorn-data.</footer>
<script type="application/json" id="vorn-data">{3}</script>
<script type="application/json" id="vorn-page">{4}</script>
<script>
{5}</script>
</body>
</html>
)",
                     vorn_package::version(), by, kPageStyle, script_json(history), script_json(page),
                     std::string(kPageKit) + kHistoryScript);
}

}  // namespace cli
