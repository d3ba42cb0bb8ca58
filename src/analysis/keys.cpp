// What analyses group samples by.

#include <array>
#include <iterator>

#include <vorn_package/analysis.hpp>

namespace vorn_package {
namespace {
constexpr std::array<const char*, std::size(kAnalysisKeys)> kKeyNames = {"kernel", "operation", "kind",
                                                                         "tile",   "phase",     "epoch"};
// Checked at compile time: kAnalysisKeys must list each key at its own number, so kKeyNames,
// indexed by that number, pairs every key with its name.
static_assert([] {
  for (std::size_t i = 0; i < std::size(kAnalysisKeys); ++i) {
    if (kAnalysisKeys[i] != static_cast<AnalysisKey>(i)) return false;
  }
  return true;
}());
}  // namespace

const char* to_string(AnalysisKey key) { return kKeyNames[static_cast<std::size_t>(key)]; }

// Exact, case-sensitive match; an unknown or empty name gives nullopt.
std::optional<AnalysisKey> analysis_key(std::string_view name) {
  for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
    if (name == kKeyNames[i]) return static_cast<AnalysisKey>(i);
  }
  return std::nullopt;
}

// Kernel, operation and kind group samples by text; the other keys group by number.
bool groups_by_text(AnalysisKey key) {
  return key == AnalysisKey::Kernel || key == AnalysisKey::Operation || key == AnalysisKey::Kind;
}

}  // namespace vorn_package
