/*
 * Turns analysis keys into the text, JSON and table headings commands print, and resolves the --by
 * option. A key is a string or a number. An empty string prints as kEmptyKey in text but stays an
 * empty string in JSON.
 */
#include "core/keys.hpp"

#include <cctype>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/cli.hpp"
#include "core/options.hpp"

namespace cli {

std::string key_text(const KeyValue& key) {
  // An empty name would print as nothing, so text shows kEmptyKey instead; numbers print as
  // decimal.
  if (const auto* text = std::get_if<std::string>(&key)) return text->empty() ? std::string(kEmptyKey) : display(*text);
  return std::to_string(std::get<std::uint64_t>(key));
}

nlohmann::ordered_json key_json(const KeyValue& key) {
  if (const auto* text = std::get_if<std::string>(&key)) return *text;
  return std::get<std::uint64_t>(key);
}

std::string key_heading(AnalysisKey by) {
  std::string heading = to_string(by);
  // Capitalizes only the first letter, e.g. "kernel" becomes "Kernel". This relies on to_string
  // never returning an empty name.
  heading[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(heading[0])));
  return heading;
}

CLI::Option* add_key_option(CLI::App& command, std::string& by) {
  return add_choice_option(command, "--by", by, std::span(kAnalysisKeys));
}

AnalysisKey key_named(const std::string& name) {
  auto key = analysis_key(name);
  // An unknown name is a usage error, exit status 2.
  if (!key) fail(kIoError, "--by", "unknown key " + name);
  return *key;
}

}  // namespace cli
