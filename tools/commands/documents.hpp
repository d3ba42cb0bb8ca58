// The JSON documents the analysis commands print (`report --json`,
// `imbalance --json`, `compare --json`, `whatif --json`, `memory --json`),
// each made by its command's file from its document (render/document.hpp);
// the page of a run (`html`) embeds the very same documents, so what it
// shows is what the commands print.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include <vorn_package/analysis.hpp>
#include <vorn_package/memory.hpp>
#include <vorn_package/views.hpp>

namespace cli {

// The kernels and operations `report` lists unless --top says otherwise.
inline constexpr std::size_t kReportTop = 10;

// `report --json` of the report at `path`, from its samples already read as
// columns (in the report's order): no second pass over the file.
nlohmann::ordered_json report_document(const vorn_package::ProfileReportView& report,
                                       const vorn_package::SampleColumns& samples, const std::string& path,
                                       std::size_t top);
// The same from a pass over the report.
nlohmann::ordered_json report_document(const vorn_package::ProfileReportView& report, const std::string& path,
                                       std::size_t top);
// The first `shown` rows, and the stragglers of all of them.
nlohmann::ordered_json imbalance_document(vorn_package::AnalysisKey by, const std::string& path,
                                          std::span<const vorn_package::ImbalanceRow> rows, std::size_t shown);
// The comparison names its runs (base_path, new_path).
nlohmann::ordered_json compare_document(const vorn_package::Comparison& comparison, std::size_t shown);
// What to speed up first: the summary and the first `shown` rows.
nlohmann::ordered_json whatif_document(const vorn_package::WhatIf& answer, const std::string& path,
                                       std::size_t shown);
// One package's summary and its rows by label, kind or tile.
nlohmann::ordered_json memory_document(const std::string& path, const vorn_package::MemoryMap& map,
                                       vorn_package::MemoryKey by, std::size_t shown);

}  // namespace cli
