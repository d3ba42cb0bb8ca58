// Shared pieces of the vorn-package command-line tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <vorn_package/vorn_package.hpp>

#include "output.hpp"

namespace cli {

using namespace vorn_package;

// Ends a command: printed as "vorn-package: <what>: <detail>" with the exit
// status (1: invalid input or failed operation, 2: usage or I/O).
struct Failure {
  int status;
  std::string what;
  std::string detail;
};

inline constexpr int kInvalid = 1;
inline constexpr int kIoError = 2;

[[noreturn]] void fail(int status, std::string what, std::string detail);
[[noreturn]] void fail(std::string what, const PackageError& error);

// A file of the kind the command asks for, read in place: the mapping and
// the view over it, which only lives as long as the mapping. A file of the
// other kind is named as such: both formats are Cap'n Proto messages without
// a magic number, and a package read as a report would otherwise yield
// nonsense.
struct OpenPackage {
  MappedFile file;
  PackageView view;
};
struct OpenReport {
  MappedFile file;
  ProfileReportView view;
};

MappedFile map_file(const std::string& path);
// The structure is checked; the consistency rules are not (validate them).
std::unique_ptr<OpenPackage> open_package(const std::string& path);
// Opened and validated, as a loader takes a package.
std::unique_ptr<OpenPackage> open_valid_package(const std::string& path);
std::unique_ptr<OpenReport> open_report(const std::string& path);
// Times need a clock: a report of 0 Hz ends the command.
void require_clock(const ProfileReportView& report, const std::string& path);

// JSON string literal, quotes included.
std::string json_string(std::string_view text);
// XML text with &, <, > and quotes escaped.
std::string xml_escape(std::string_view text);

// The samples of one tile on their time line (SampleTimeline).
struct TimedSample {
  CycleSampleView sample;
  std::uint64_t start;
  std::uint64_t end;
};
std::vector<TimedSample> unwrap(const TileProfileView& tile);

// "1,3,8-12" -> predicate on physical tiles.
std::vector<std::pair<std::uint32_t, std::uint32_t>> parse_tile_ranges(const std::string& text);

int cmd_inspect(const std::string& package, bool json);
int cmd_validate(const std::vector<std::string>& packages);
int cmd_image(const std::string& package, std::optional<std::uint32_t> tile, bool all, const std::string& out);
int cmd_profile(const std::string& package, const std::string& runtime_output, std::uint64_t clock_hz,
                const std::string& out);
int cmd_report(const std::string& report, std::size_t top, bool json);
int cmd_trace(const std::string& report, const std::string& out, const std::string& tiles);
int cmd_timeline(const std::string& report, const std::string& out);
int cmd_diff(const std::string& old_package, const std::string& new_package, bool json);
int cmd_example(const std::string& dir, std::uint32_t tiles, std::uint32_t steps);

}  // namespace cli
