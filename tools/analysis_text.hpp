// What the analysis commands share: keys as text and as JSON, and the
// --by option.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include <vorn_package/analysis.hpp>

namespace cli {

// A key as a table cell, and as a JSON value (text or number, as it is).
std::string key_text(const vorn_package::KeyValue& key);
nlohmann::ordered_json key_json(const vorn_package::KeyValue& key);
// "Kernel", "Phase", ...: the heading of the key column.
std::string key_heading(vorn_package::AnalysisKey by);
// The value of --by, checked by the option itself.
vorn_package::AnalysisKey key_named(const std::string& name);

}  // namespace cli
