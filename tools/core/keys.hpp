// What the analysis commands share: keys as text and as JSON, and the
// --by option.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <vorn_package/analysis.hpp>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace cli {

// What people read for a key of no text (a step without a kernel).
inline constexpr std::string_view kEmptyKey = "(none)";

// A key as a table cell, and as a JSON value (text or number, as it is).
std::string key_text(const vorn_package::KeyValue& key);
nlohmann::ordered_json key_json(const vorn_package::KeyValue& key);
// "Kernel", "Phase", ...: the heading of the key column.
std::string key_heading(vorn_package::AnalysisKey by);
// The --by option of an analysis command (`by` holds its default), which
// takes any key; and its value, checked by the option itself.
CLI::Option* add_key_option(CLI::App& command, std::string& by);
vorn_package::AnalysisKey key_named(const std::string& name);

}  // namespace cli
