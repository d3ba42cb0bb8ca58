// The records' field lists (fields.hpp) against the three things they must
// agree with: the schema's fields, the records' members, and the walks that
// read and write the bytes (which are written by hand, in the order that
// fixes the bytes).

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <capnp/schema.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vorn_package/fields.hpp>
#include <vorn_package/vorn_package.hpp>

#include "fixtures.hpp"

namespace vorn_package {
namespace {

namespace app = application_capnp;
namespace run = profile_capnp;

// The schema struct a record is stored as.
template <class Record>
capnp::StructSchema schema_of();
#define SCHEMA_OF(Record, Struct) \
  template <>                     \
  capnp::StructSchema schema_of<Record>() { return capnp::Schema::from<Struct>(); }
SCHEMA_OF(Segment, app::Segment)
SCHEMA_OF(TileImage, app::TileImage)
SCHEMA_OF(RegionSlice, app::RegionSlice)
SCHEMA_OF(Binding, app::Binding)
SCHEMA_OF(EntryPoint, app::EntryPoint)
SCHEMA_OF(DeviceConfigWrite, app::DeviceConfigWrite)
SCHEMA_OF(DebugSymbol, app::DebugSymbol)
SCHEMA_OF(DebugRegion, app::DebugRegion)
SCHEMA_OF(HostPage, app::HostPage)
SCHEMA_OF(HostSlice, app::HostSlice)
SCHEMA_OF(HostCall, app::HostCall)
SCHEMA_OF(HostExchange, app::HostExchange)
SCHEMA_OF(Application, app::Application)
SCHEMA_OF(ProfileMetadata, app::ProfileMetadata)
SCHEMA_OF(ProfileExchangeActivity, app::ProfileExchangeActivity)
SCHEMA_OF(ProfileStep, app::ProfileStepPlan)
SCHEMA_OF(TileProfilePlan, app::TileProfilePlan)
SCHEMA_OF(CycleSample, run::CycleSample)
SCHEMA_OF(TileProfile, run::TileProfile)
SCHEMA_OF(ProfileReport, run::Profile)
#undef SCHEMA_OF

std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  return out;
}

// The files' headers hold constants (format.hpp), not record fields.
bool is_header_field(std::string_view name) {
  return name == "schemaVersion" || name == "target" || name == "tileMemoryBase" || name == "tileMemorySize";
}

TEST(FieldLists, NameExactlyTheSchemasFields) {
  for_each_record([]<class Record>() {
    std::set<std::string> listed, stored;
    for_each_field<Record>([&](const auto& field) { listed.insert(camel_case(field.name)); });
    for (auto field : schema_of<Record>().getFields()) {
      std::string name = field.getProto().getName();
      if (!is_header_field(name)) stored.insert(name);
    }
    EXPECT_EQ(listed, stored) << RecordFields<Record>::name;
  });
  // The report file keeps its own copies of the plan's structs.
  auto names = [](capnp::StructSchema schema) {
    std::set<std::string> out;
    for (auto f : schema.getFields()) out.insert(f.getProto().getName());
    return out;
  };
  EXPECT_EQ(names(capnp::Schema::from<app::ProfileStepPlan>()), names(capnp::Schema::from<run::ProfileStep>()));
  EXPECT_EQ(names(capnp::Schema::from<app::ProfileMetadata>()), names(capnp::Schema::from<run::MetadataEntry>()));
  EXPECT_EQ(names(capnp::Schema::from<app::ProfileExchangeActivity>()),
            names(capnp::Schema::from<run::ExchangeActivity>()));
}

// Initialises a member from anything: T{AnyValue{}...} compiles with as many
// values as the aggregate has members and no more.
struct AnyValue {
  template <class T>
  operator T() const;
};
template <class T, std::size_t... I>
constexpr bool takes(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyValue{})...}; };
}

template <class Record>
constexpr std::size_t listed_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<Record>::fields)>>;
}

TEST(FieldLists, ListEveryMemberOfTheRecords) {
  for_each_record([]<class Record>() {
    constexpr std::size_t n = listed_count<Record>();
    EXPECT_TRUE(takes<Record>(std::make_index_sequence<n>{})) << RecordFields<Record>::name;
    EXPECT_FALSE(takes<Record>(std::make_index_sequence<n + 1>{})) << RecordFields<Record>::name;
  });
}

// Gives every field of a record, through its field list, a value of its own
// that is not the default: a walk that skipped a field would lose it.
class Filler {
 public:
  template <class T>
  void fill(T& value) {
    if constexpr (std::is_enum_v<T>) {
      value = static_cast<T>(1 + next_++ % 2);
    } else if constexpr (std::is_arithmetic_v<T>) {
      value = static_cast<T>(next_++);
    } else if constexpr (std::is_same_v<T, std::string>) {
      value = fmt::format("f{}", next_++);
    } else if constexpr (requires { value.resize(2); }) {
      value.resize(2);
      for (auto& element : value) fill(element);
    } else {
      for_each_field<T>([&]<class F>(const F&) { fill(value.*F::member); });
    }
  }

 private:
  std::uint32_t next_ = 1;
};

// Every listed accessor of a view reads what the record's member holds.
template <class Record, class View>
void expect_view_reads(const View& view, const Record& record, const std::string& where) {
  for_each_field<Record>([&]<class F>(const F& field) {
    const auto value = (view.*F::accessor)();
    const auto& member = record.*F::member;
    const std::string at = where + "." + std::string(field.name);
    using Value = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<Value, std::span<const std::uint8_t>>) {
      EXPECT_TRUE(std::ranges::equal(value, member)) << at;
    } else if constexpr (requires { value.to_vector(); }) {
      EXPECT_EQ(value.to_vector(), member) << at;
    } else if constexpr (requires { value.to_record(); }) {
      expect_view_reads(value, member, at);
    } else if constexpr (requires { value[0].to_record(); }) {
      ASSERT_EQ(value.size(), member.size()) << at;
      for (std::size_t i = 0; i < member.size(); ++i) expect_view_reads(value[i], member[i], at + std::to_string(i));
    } else {
      EXPECT_EQ(value, member) << at;
    }
  });
}

TEST(FieldLists, EveryListedFieldSurvivesTheWalks) {
  Application app;
  Filler().fill(app);
  for_each_field<Application>([&]<class F>(const F& field) {
    EXPECT_NE(app.*F::member, Application{}.*F::member) << field.name;
  });
  const auto package = fixtures::unvalidated(app);
  auto view = PackageView::open(package);
  ASSERT_TRUE(view.has_value()) << view.error();
  auto read = view->to_application();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, app);
  expect_view_reads(*view, app, "Application");

  ProfileReport report;
  Filler().fill(report);
  const auto run = fixtures::unvalidated(report);
  auto report_view = ProfileReportView::open(run);
  ASSERT_TRUE(report_view.has_value()) << report_view.error();
  auto read_report = report_view->to_report();
  ASSERT_TRUE(read_report.has_value()) << read_report.error();
  EXPECT_EQ(*read_report, report);
  expect_view_reads(*report_view, report, "ProfileReport");
  auto decoded = ProfileReport::read(run);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, report);
}

// The text form names every field of the list, in its order.
TEST(FieldLists, TextFormShowsEveryFieldInOrder) {
  HostCall call;
  Filler().fill(call);
  std::ostringstream text;
  text << call;
  std::size_t at = 0;
  for_each_field<HostCall>([&](const auto& field) {
    const std::size_t found = text.str().find(std::string(field.name) + ": ", at);
    ASSERT_NE(found, std::string::npos) << field.name << " in " << text.str();
    at = found;
  });
  EXPECT_EQ(text.str().rfind("HostCall { name: \"f1\", command: 2, phases: 3, inputs: [HostSlice { page: 4,", 0), 0u)
      << text.str();
}

}  // namespace
}  // namespace vorn_package
