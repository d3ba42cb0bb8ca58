// Which kind of file: packages and reports told apart by one check, and the
// report readers refusing a package instead of reading nonsense.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <vorn_package/application.capnp.h>
#include <wide.capnp.h>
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

// A writer with more fields writes larger structures: Cap'n Proto readers
// take them, and the kind of the file stays what it is, whatever the number
// of its root's pointers.
TEST(FileKind, LargerStructuresKeepTheirKind) {
  auto flat = [](capnp::MessageBuilder& message) {
    auto words = capnp::messageToFlatArray(message);
    auto bytes = words.asBytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  const ProfileReport expected{
      .clock_hz = 1000,
      .tiles = {TileProfile{.physical_tile = 7,
                            .samples = {CycleSample{.step = ProfileStep{.local_index = 0, .phase = 1, .operation = "op",
                                                                         .kind = ProfileStepKind::Compute, .kernel = "k"},
                                                    .start_cycle = 10,
                                                    .end_cycle = 30}}}}};
  for (bool tiles_listed : {true, false}) {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<wide::Profile>();
    root.setSchemaVersion(kProfileSchemaVersion);
    root.setClockHz(1000);
    if (tiles_listed) {
      auto tile = root.initTiles(1)[0];
      tile.setPhysicalTile(7);
      tile.setFutureNumber(9);
      tile.setFutureText("later");
      auto sample = tile.initSamples(1)[0];
      sample.setStartCycle(10);
      sample.setEndCycle(30);
      auto step = sample.initStep();
      step.setPhase(1);
      step.setOperation("op");
      step.setKind(profile_capnp::StepKind::COMPUTE);
      step.setKernel("k");
    }
    root.setFutureText("a text where a package has its target");
    root.setFutureTarget("vorn21");
    root.initFutureList(2);
    root.setFutureNumber(42);
    const std::vector<std::uint8_t> bytes = flat(message);
    SCOPED_TRACE(tiles_listed ? "with tiles" : "without a tiles list");
    EXPECT_EQ(file_kind(bytes), FileKind::Report);
    auto read = ProfileReport::read(bytes);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, tiles_listed ? expected : ProfileReport{.clock_hz = 1000});
    EXPECT_TRUE(fixtures::report_view_agrees(bytes));
  }
  // A package written with more fields is still a package.
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<wide::Application>();
  root.setSchemaVersion(kSchemaVersion);
  root.setCompilerVersion("0.1.0");
  root.setTarget("vorn21");
  root.setTileMemoryBase(kTileMemoryBase);
  root.setTileMemorySize(kTileMemorySize);
  root.initTiles(1)[0].setFutureNumber(1);
  root.setFutureText("later");
  const std::vector<std::uint8_t> bytes = flat(message);
  EXPECT_EQ(file_kind(bytes), FileKind::Package);
  EXPECT_EQ(ProfileReport::read(bytes).error(), kPackage);
  EXPECT_TRUE(Application::read(bytes).has_value());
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
