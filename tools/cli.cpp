#include "cli.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>

#include <capnp/serialize.h>
#include <fmt/format.h>

#include <vorn_package/application.capnp.h>

namespace cli {

void fail(int status, std::string what, std::string detail) { throw Failure{status, std::move(what), std::move(detail)}; }

void fail(std::string what, const PackageError& error) {
  // An error of the operating system is an I/O error; every other kind says
  // the input is invalid.
  fail(error.kind() == PackageError::Kind::Io ? kIoError : kInvalid, std::move(what), error.message());
}

MappedFile map_file(const std::string& path) {
  auto file = MappedFile::open(path);
  if (!file) fail(path, file.error());
  return std::move(*file);
}

namespace {

// A message that opens as a profile report and whose root does not carry the
// package target where a package keeps it: an older or damaged package may
// read as a report too, and must not be called one.
bool reads_as_report(std::span<const std::uint8_t> bytes) {
  if (!ProfileReportView::open(bytes)) return false;
  try {
    kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()), bytes.size() / 8);
    capnp::FlatArrayMessageReader message(words, capnp_reader_options());
    return message.getRoot<application_capnp::Application>().getTarget() != kTarget.data();
  } catch (const kj::Exception&) {
    return true;
  }
}

[[noreturn]] void fail_package(const std::string& path, std::span<const std::uint8_t> bytes, const PackageError& error) {
  if (error.kind() != PackageError::Kind::Io && reads_as_report(bytes)) {
    fail(kInvalid, path, error.message() + " (this is a profile report, not an application package)");
  }
  fail(path, error);
}

}  // namespace

std::unique_ptr<OpenPackage> open_package(const std::string& path) {
  MappedFile file = map_file(path);
  auto view = PackageView::open(file.bytes());
  if (!view) fail_package(path, file.bytes(), view.error());
  return std::make_unique<OpenPackage>(OpenPackage{std::move(file), std::move(*view)});
}

std::unique_ptr<OpenPackage> open_valid_package(const std::string& path) {
  auto package = open_package(path);
  if (auto valid = package->view.validate(); !valid) fail(path, valid.error());
  return package;
}

std::unique_ptr<OpenReport> open_report(const std::string& path) {
  MappedFile file = map_file(path);
  // A package's root also reads as a report root (with its memory size as
  // the clock), so a valid package is refused before it is misread.
  if (auto package = PackageView::open(file.bytes()); package && package->validate()) {
    fail(kInvalid, path, "this is an application package, not a profile report");
  }
  auto view = ProfileReportView::open(file.bytes());
  if (!view) fail(path, view.error());
  return std::make_unique<OpenReport>(OpenReport{std::move(file), std::move(*view)});
}

void require_clock(const ProfileReportView& report, const std::string& path) {
  if (report.clock_hz() == 0) fail(kInvalid, path, "the report's clock frequency is 0 Hz; times cannot be computed");
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
          out.push_back(' ');
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

std::vector<TimedSample> unwrap(const TileProfileView& tile) {
  auto samples = tile.samples();
  std::vector<TimedSample> out;
  out.reserve(samples.size());
  SampleTimeline line;
  for (CycleSampleView s : samples) {
    const std::uint64_t start = line.place(s.start_cycle(), s.end_cycle());
    out.push_back(TimedSample{s, start, line.now()});
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> parse_tile_ranges(const std::string& text) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::stringstream in(text);
  std::string item;
  auto number = [&](const std::string& s) -> std::uint32_t {
    std::size_t used = 0;
    unsigned long long v = 0;
    try {
      v = std::stoull(s, &used, 10);
    } catch (...) {
      used = 0;
    }
    if (used != s.size() || s.empty() || v > 0xFFFFFFFFull) fail(kIoError, "--tiles", fmt::format("bad tile number '{}'", s));
    return static_cast<std::uint32_t>(v);
  };
  while (std::getline(in, item, ',')) {
    auto dash = item.find('-');
    if (dash == std::string::npos) {
      std::uint32_t t = number(item);
      ranges.emplace_back(t, t);
    } else {
      std::uint32_t a = number(item.substr(0, dash)), b = number(item.substr(dash + 1));
      if (a > b) fail(kIoError, "--tiles", fmt::format("empty range '{}'", item));
      ranges.emplace_back(a, b);
    }
  }
  if (ranges.empty()) fail(kIoError, "--tiles", "no tiles given");
  return ranges;
}

}  // namespace cli
