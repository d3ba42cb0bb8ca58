// Which kind of file: packages and reports told apart by one check, and the
// report readers refusing a package instead of reading nonsense.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <vorn_package/application.capnp.h>
#include <vorn_package/vorn_package.hpp>

#include "fixtures.hpp"

using namespace vorn_package;

namespace {

std::vector<std::uint8_t> contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const PackageError kPackage = PackageError::invalid("this is an application package, not a profile report");

TEST(FileKind, PackagesAndReports) {
  std::vector<std::uint8_t> package, report;
  ASSERT_TRUE(fixtures::rich().write(package).has_value());
  const ProfileReport small{.clock_hz = 5, .tiles = {TileProfile{.physical_tile = 3}}};
  ASSERT_TRUE(small.write(report).has_value());
  EXPECT_EQ(file_kind(package), FileKind::Package);
  EXPECT_EQ(file_kind(report), FileKind::Report);
  EXPECT_EQ(file_kind({}), std::nullopt);
  const std::vector<std::uint8_t> noise(64, 0xa5);
  EXPECT_EQ(file_kind(noise), std::nullopt);
  // A package is refused by both report readers, with the same error.
  EXPECT_EQ(ProfileReport::read(package).error(), kPackage);
  EXPECT_EQ(ProfileReportView::open(package).error(), kPackage);
  EXPECT_TRUE(fixtures::report_view_agrees(package));
  // A package of another schema version is still a package, not a report.
  std::vector<std::uint8_t> version4 = package;
  capnp::FlatArrayMessageReader reader(
      kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(version4.data()), version4.size() / 8));
  const auto root = reader.getRoot<capnp::AnyStruct>().getDataSection();
  const std::size_t at = static_cast<std::size_t>(root.begin() - reinterpret_cast<const kj::byte*>(version4.data()));
  version4[at] = 4;
  EXPECT_EQ(file_kind(version4), FileKind::Package);
  EXPECT_EQ(Application::read(version4).error(), PackageError::invalid("incompatible package header"));
  EXPECT_EQ(ProfileReport::read(version4).error(), kPackage);
  // The kind is the shape, not the header: a package for another target is
  // a package with an incompatible header, never a report (its tile memory
  // size would be read as a clock of 638976 Hz).
  std::vector<std::uint8_t> foreign = package;
  const auto target = reader.getRoot<application_capnp::Application>().getTarget();
  foreign[static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(target.begin()) - version4.data())] = 'x';
  EXPECT_EQ(file_kind(foreign), FileKind::Package);
  EXPECT_EQ(Application::read(foreign).error(), PackageError::invalid("incompatible package header"));
  EXPECT_EQ(PackageView::open(foreign).error(), PackageError::invalid("incompatible package header"));
  EXPECT_EQ(ProfileReport::read(foreign).error(), kPackage);
  EXPECT_EQ(ProfileReportView::open(foreign).error(), kPackage);
  // An unaligned copy is judged alike.
  std::vector<std::uint8_t> shifted(report.size() + 1);
  std::copy(report.begin(), report.end(), shifted.begin() + 1);
  EXPECT_EQ(file_kind(std::span(shifted).subspan(1)), FileKind::Report);
}

// No report is refused as a package: of the report corpus, only messages
// whose root has a package's shape (the corpus keeps a few on purpose) are
// refused, and by the same check that names the kind; every package of the
// package corpus is refused as a report.
TEST(FileKind, TheCorporaAgree) {
  std::size_t reports = 0, packages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR "/report")) {
    const auto bytes = contents(entry.path());
    auto read = ProfileReport::read(bytes);
    if (!read && read.error() == kPackage) {
      EXPECT_EQ(file_kind(bytes), FileKind::Package) << entry.path();
    }
    reports += read.has_value();
    if (read) {
      EXPECT_EQ(file_kind(bytes), FileKind::Report) << entry.path();
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR "/package")) {
    const auto bytes = contents(entry.path());
    if (!Application::read(bytes)) continue;
    ++packages;
    EXPECT_EQ(file_kind(bytes), FileKind::Package) << entry.path();
    EXPECT_EQ(ProfileReport::read(bytes).error(), kPackage) << entry.path();
  }
  EXPECT_GT(reports, 100u);
  EXPECT_GT(packages, 10u);
}

}  // namespace

TEST(FileKind, WrongKindHint) {
  std::vector<std::uint8_t> package, report;
  ASSERT_TRUE(fixtures::sample().write(package));
  ASSERT_TRUE(ProfileReport{.clock_hz = 1}.write(report));
  EXPECT_EQ(wrong_kind_hint(report, FileKind::Package),
            std::optional<std::string_view>("this is a profile report, not an application package"));
  EXPECT_EQ(wrong_kind_hint(package, FileKind::Report),
            std::optional<std::string_view>("this is an application package, not a profile report"));
  EXPECT_EQ(wrong_kind_hint(package, FileKind::Package), std::nullopt);
  EXPECT_EQ(wrong_kind_hint(report, FileKind::Report), std::nullopt);
  EXPECT_EQ(wrong_kind_hint(std::span<const std::uint8_t>(), FileKind::Package), std::nullopt);
}
