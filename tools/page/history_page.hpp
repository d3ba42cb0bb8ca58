// The page of runs over time (`history -o FILE.html`): a chart per series
// with its change points and the levels between them, and the table of
// changes, drawn by its script from the JSON `history --json` prints,
// embedded once; it loads nothing from anywhere.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace cli {

std::string history_page_html(const nlohmann::ordered_json& history);

}  // namespace cli
