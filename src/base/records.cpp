/*
 * Writes every record type to a std::ostream as `Type { field: value, ... }`, walking each
 * record's field list through for_each_field and RecordFields, and gives the two kind enums their
 * names. The AbbreviateLists manipulator stores a list-length threshold in the stream's own
 * storage. Each Fields writer reads that threshold once, when it is built, so it must reach the
 * stream before the record does. It then holds for every later record on that stream until
 * replaced.
 */
#include <vorn_package/records.hpp>

#include <vorn_package/fields.hpp>
#include <vorn_package/format.hpp>

#include <algorithm>
#include <iterator>
#include <ostream>


namespace vorn_package {

// These tie the name tables to the enums: the last enumerator plus one must equal the count, so
// the bound checks in to_string cover every enumerator.
static_assert(static_cast<std::size_t>(ProfileStepKind::Idle) + 1 == kStepKindCount);
static_assert(std::size(kStepKinds) == kStepKindCount);
static_assert(static_cast<std::size_t>(ProfileExchangeActivityKind::PartnerBusy) + 1 == kActivityKindCount);

// The names are literals, so their views end in a NUL.
const char* to_string(ProfileStepKind v) {
  const auto i = static_cast<std::size_t>(v);
  // A value outside the enumerators, say one cast from a stray integer, gives "?" rather than
  // reading past the table.
  return i < kStepKindCount ? kStepKindNames[i].data() : "?";
}

const char* to_string(ProfileExchangeActivityKind v) {
  const auto i = static_cast<std::size_t>(v);
  return i < kActivityKindCount ? kActivityKindNames[i].data() : "?";
}

std::ostream& operator<<(std::ostream& os, ProfileStepKind v) { return os << to_string(v); }
std::ostream& operator<<(std::ostream& os, ProfileExchangeActivityKind v) { return os << to_string(v); }

namespace {

// The stream's slot for AbbreviateLists.
int abbreviate_slot() {
  // xalloc hands out a fresh index, and the static makes every stream use that same one. A stream
  // that never received AbbreviateLists reads 0 there, which turns abbreviation off.
  static const int slot = std::ios_base::xalloc();
  return slot;
}

// Writes `Type { field: value, ... }`: texts quoted, lists in brackets,
// numbers in decimal (bytes as numbers, not characters).
class Fields {
 public:
  Fields(std::ostream& os, std::string_view type)
      : os_(os), threshold_(static_cast<std::size_t>(os.iword(abbreviate_slot()))) {
    os_ << type << " {";
  }

  template <class T>
  Fields& operator()(std::string_view name, const T& value) {
    os_ << (first_ ? " " : ", ") << name << ": ";
    first_ = false;
    put(value);
    return *this;
  }

  // Closes with a space only if a field was written: `Type {}` for none, `Type { a: 1 }`
  // otherwise.
  std::ostream& end() { return os_ << (first_ ? "}" : " }"); }

 private:
  void put(const std::string& s) { os_ << '"' << s << '"'; }
  // Without the cast a uint8_t would print as the character of that code.
  void put(std::uint8_t v) { os_ << static_cast<unsigned>(v); }
  template <class T>
  void put(const std::vector<T>& list) {
    os_ << '[';
    const bool abbreviated = threshold_ != 0 && list.size() > threshold_;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (abbreviated && i == 3) {
        os_ << ", ...";
        // Skips to the tail: with threshold 5 and ten elements, indices 0, 1 and 2 print, then
        // "...", then the loop's increment lands on 7 and indices 7, 8 and 9 print.
        i = list.size() - 4;
        continue;
      }
      if (i) os_ << ", ";
      put(list[i]);
    }
    os_ << ']';
  }
  template <class T>
  void put(const T& v) {
    // Anything else, nested records included, goes through its own operator<<.
    os_ << v;
  }

  std::ostream& os_;
  std::size_t threshold_;
  bool first_ = true;
};

// A record in its text form, its fields in the order of its field list.
template <class Record>
std::ostream& print(std::ostream& os, const Record& v) {
  Fields out(os, RecordFields<Record>::name);
  for_each_field<Record>([&]<class F>(const F& field) { out(field.name, v.*F::member); });
  return out.end();
}

}  // namespace

std::ostream& operator<<(std::ostream& os, AbbreviateLists abbreviate) {
  // Returns the stream, so that the manipulator chains before the record in one expression.
  os.iword(abbreviate_slot()) = static_cast<long>(abbreviate.threshold);
  return os;
}

std::ostream& operator<<(std::ostream& os, const ProfileMetadata& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const ProfileExchangeActivity& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const ProfileStep& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const TileProfilePlan& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const CycleSample& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const TileProfile& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const ProfileReport& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const Segment& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const TileImage& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const RegionSlice& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const Binding& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const EntryPoint& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const DeviceConfigWrite& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const DebugSymbol& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const DebugRegion& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const HostPage& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const HostSlice& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const HostCall& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const HostExchange& v) { return print(os, v); }
std::ostream& operator<<(std::ostream& os, const Application& v) { return print(os, v); }

}  // namespace vorn_package
