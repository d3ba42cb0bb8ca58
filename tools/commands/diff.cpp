// diff: what changed between two packages. Complete by construction: every
// field of every record is compared through the records' field tables
// (fields.hpp), so a field added to a record is compared without a line
// here. Records of a list are matched by their identity (a tile by its
// number, a binding by its name, ...), and records of one identity by their
// position among those of that identity; no identity is made up, so none can
// collide with a real one. Lists without an identity (a binding's slices, a
// plan's steps) are compared position by position, each element's fields
// named by their path ("slices[2].tile_address").

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <type_traits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <vorn_package/fields.hpp>

#include "core/cli.hpp"
#include "core/inputs.hpp"
#include "core/output.hpp"
#include "core/standard_output.hpp"
#include "render/record_json.hpp"
#include "render/table.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

// One change: a record added or removed, or one field of a record changed.
struct Change {
  const char* change;  // "added", "removed", "changed"
  std::string what;    // the record's kind: "tile", "segment", "debug symbol", ...
  std::string id;      // its identity: "3", "tile 3 0x4c000", "main"
  std::size_t occurrence = 1;  // among the records of this identity in its list
  std::string field;           // the changed field's path; empty for a record added or removed
  ordered_json old_value, new_value;
  std::string old_text, new_text;  // as people read them (addresses in hex)
};

// A record's place: its kind and identity, and the path of the fields below
// it that are compared position by position.
struct Where {
  std::string what, id;
  std::size_t occurrence = 1;
  std::string prefix;  // "", or "slices[2]." on the way down
  std::string label() const { return id.empty() ? what : fmt::format("{} {}", what, id); }
};

class Changes {
 public:
  void record(const char* change, const Where& w) {
    list_.push_back({change, w.what, w.id, w.occurrence, "", nullptr, nullptr, "", ""});
  }
  void field(const Where& w, std::string_view name, ordered_json old_value, ordered_json new_value,
             std::string old_text, std::string new_text) {
    list_.push_back({"changed", w.what, w.id, w.occurrence, w.prefix + std::string(name), std::move(old_value),
                     std::move(new_value), std::move(old_text), std::move(new_text)});
  }
  const std::vector<Change>& list() const { return list_; }

 private:
  std::vector<Change> list_;
};

// --- Showing values ----------------------------------------------------------

template <class F>
std::string number_text(const F& field, std::uint64_t v) {
  return field.display == FieldDisplay::Hex ? hex(v) : std::to_string(v);
}

std::uint64_t hash(std::span<const std::uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

// Segment data are compared where they lie in the two mappings, read ahead.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  will_need(a);
  will_need(b);
  return a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// A list's values, whole while short; a long one by its length.
template <class T>
std::string list_text(const std::vector<T>& values) {
  if (values.size() <= 16) return fmt::format("[{}]", fmt::join(values, ", "));
  return fmt::format("[{}, ... {} values]", fmt::join(values.begin(), values.begin() + 8, ", "), values.size());
}

// --- Identities --------------------------------------------------------------

// The records matched by an identity when their lists are compared, and how
// the identity reads; records of other kinds are compared by position.
template <class Record>
struct Identity {
  static constexpr bool keyed = false;
};

template <>
struct Identity<TileImage> {
  static constexpr bool keyed = true;
  static std::string what(std::string_view) { return "tile"; }
  static auto key(const TileView& v) { return v.physical_tile(); }
  static std::string text(const TileView& v) { return std::to_string(v.physical_tile()); }
};
template <>
struct Identity<Segment> {
  static constexpr bool keyed = true;
  static std::string what(std::string_view) { return "segment"; }
  static auto key(const SegmentView& v) { return v.address(); }
  static std::string text(const SegmentView& v) { return hex(v.address()); }
};
template <>
struct Identity<Binding> {
  static constexpr bool keyed = true;
  // The list says which: "inputs" holds inputs.
  static std::string what(std::string_view list) { return std::string(list.substr(0, list.size() - 1)); }
  static auto key(const BindingView& v) { return v.name(); }
  static std::string text(const BindingView& v) { return std::string(v.name()); }
};
template <>
struct Identity<EntryPoint> {
  static constexpr bool keyed = true;
  static std::string what(std::string_view) { return "entry point"; }
  static auto key(const EntryPointView& v) { return v.name(); }
  static std::string text(const EntryPointView& v) { return std::string(v.name()); }
};
template <>
struct Identity<DeviceConfigWrite> {
  static constexpr bool keyed = true;
  static std::string what(std::string_view) { return "config write"; }
  static auto key(const DeviceConfigWriteView& v) { return v.offset(); }
  static std::string text(const DeviceConfigWriteView& v) { return hex(v.offset()); }
};
template <>
struct Identity<TileProfilePlan> {
  static constexpr bool keyed = true;
  static std::string what(std::string_view) { return "profile plan"; }
  static auto key(const TileProfilePlanView& v) { return v.physical_tile(); }
  static std::string text(const TileProfilePlanView& v) { return fmt::format("tile {}", v.physical_tile()); }
};
template <>
struct Identity<DebugSymbol> {
  static constexpr bool keyed = true;
  static std::string what(std::string_view) { return "debug symbol"; }
  static auto key(const DebugSymbolView& v) { return v.name(); }
  static std::string text(const DebugSymbolView& v) { return std::string(v.name()); }
};
template <>
struct Identity<DebugRegion> {
  static constexpr bool keyed = true;
  static std::string what(std::string_view) { return "debug region"; }
  static auto key(const DebugRegionView& v) { return std::pair(v.name(), v.physical_tile()); }
  static std::string text(const DebugRegionView& v) {
    return fmt::format("{} on {}", v.name(),
                       v.physical_tile() == kWholeDeviceTile ? std::string("device") : fmt::format("tile {}", v.physical_tile()));
  }
};
template <>
struct Identity<HostPage> {
  static constexpr bool keyed = true;
  static std::string what(std::string_view) { return "host page"; }
  static auto key(const HostPageView& v) { return v.index(); }
  static std::string text(const HostPageView& v) { return std::to_string(v.index()); }
};
template <>
struct Identity<HostCall> {
  static constexpr bool keyed = true;
  static std::string what(std::string_view) { return "host call"; }
  static auto key(const HostCallView& v) { return v.name(); }
  static std::string text(const HostCallView& v) { return std::string(v.name()); }
};

template <class View>
using RecordOf = std::remove_cvref_t<decltype(std::declval<View>().to_record())>;

template <class T>
struct IsViewList : std::false_type {};
template <class V>
struct IsViewList<ViewList<V>> : std::true_type {
  using Element = V;
};
template <class T>
struct IsNumberList : std::false_type {};
template <class T>
struct IsNumberList<NumberList<T>> : std::true_type {};

// --- The comparison ----------------------------------------------------------

template <class Record, class View>
void compare_fields(Changes& changes, const Where& where, const View& a, const View& b);

template <class Element>
void compare_list(Changes& changes, const Where& where, std::string_view name, const ViewList<Element>& a,
                  const ViewList<Element>& b) {
  using Record = RecordOf<Element>;
  if constexpr (Identity<Record>::keyed) {
    using I = Identity<Record>;
    using Key = decltype(I::key(std::declval<Element>()));
    // Each record by (identity, its position among those of that identity).
    auto index = [](const ViewList<Element>& list) {
      std::map<std::pair<Key, std::size_t>, std::size_t> out;
      std::map<Key, std::size_t> seen;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Key key = I::key(list[i]);
        out.emplace(std::pair(key, ++seen[key]), i);
      }
      return out;
    };
    const auto old_index = index(a), new_index = index(b);
    const std::string what = I::what(name);
    // A record nested in another is named under it ("segment tile 3 0x4c000").
    const std::string parent = where.what == "package" ? std::string() : where.label() + " ";
    auto place = [&](const Element& v, std::size_t occurrence) {
      return Where{what, parent + I::text(v), occurrence, ""};
    };
    for (const auto& [key, i] : old_index) {
      const auto found = new_index.find(key);
      if (found == new_index.end()) {
        changes.record("removed", place(a[i], key.second));
      } else {
        compare_fields<Record>(changes, place(a[i], key.second), a[i], b[found->second]);
      }
    }
    for (const auto& [key, i] : new_index) {
      if (!old_index.contains(key)) changes.record("added", place(b[i], key.second));
    }
  } else {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
      Where element = where;
      element.prefix += fmt::format("{}[{}].", name, i);
      compare_fields<Record>(changes, element, a[i], b[i]);
    }
    // An element without a counterpart: all its fields.
    for (std::size_t i = common; i < std::max(a.size(), b.size()); ++i) {
      const bool removed = i < a.size();
      const Element& e = removed ? a[i] : b[i];
      const std::string text = fields_text(e);
      changes.field(where, fmt::format("{}[{}]", name, i), removed ? fields_json(e) : ordered_json(nullptr),
                    removed ? ordered_json(nullptr) : fields_json(e), removed ? text : "(none)", removed ? "(none)" : text);
    }
  }
}

template <class Record, class View>
void compare_fields(Changes& changes, const Where& where, const View& a, const View& b) {
  for_each_field<Record>([&]<class F>(const F& f) {
    const auto x = (a.*F::accessor)();
    const auto y = (b.*F::accessor)();
    using T = std::remove_cvref_t<decltype(x)>;
    if constexpr (std::is_same_v<T, std::string_view>) {
      if (x != y) changes.field(where, f.name, std::string(x), std::string(y), json_string(x), json_string(y));
    } else if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
      if (!same_bytes(x, y)) {
        const auto first = std::mismatch(x.begin(), x.end(), y.begin(), y.end()).first - x.begin();
        const std::string old_text = fmt::format("{} bytes (xxh3 {:016x})", x.size(), hash(x));
        const std::string new_text = fmt::format("{} bytes (xxh3 {:016x}), first difference at offset {}", y.size(),
                                                 hash(y), hex(static_cast<std::uint64_t>(first)));
        changes.field(where, f.name, old_text, new_text, old_text, new_text);
      }
    } else if constexpr (std::is_enum_v<T>) {
      if (x != y) changes.field(where, f.name, to_string(x), to_string(y), to_string(x), to_string(y));
    } else if constexpr (std::is_arithmetic_v<T>) {
      if (x != y) changes.field(where, f.name, x, y, number_text(f, x), number_text(f, y));
    } else if constexpr (IsNumberList<T>::value) {
      const auto xs = x.to_vector(), ys = y.to_vector();
      if (xs != ys) changes.field(where, f.name, xs, ys, list_text(xs), list_text(ys));
    } else if constexpr (IsViewList<T>::value) {
      compare_list(changes, where, f.name, x, y);
    } else {
      // A structure inside the record (the host exchange, a sample's step):
      // its fields under its name.
      Where inner = where;
      inner.prefix += fmt::format("{}.", f.name);
      compare_fields<RecordOf<T>>(changes, inner, x, y);
    }
  });
}

// --- Output ------------------------------------------------------------------

std::string ordinal(std::size_t n) {
  const char* suffix = (n % 100 >= 11 && n % 100 <= 13) ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
  return fmt::format("{}{}", n, suffix);
}

// A record as people read it: "debug symbol k", or with its position among
// records of the same identity, "debug symbol k (2nd of that name)".
std::string named(const Change& c) {
  std::string id = c.id.empty() ? c.what : fmt::format("{} {}", c.what, c.id);
  if (c.occurrence > 1) id += fmt::format(" ({} of that name)", ordinal(c.occurrence));
  return id;
}

// Text: a line per record, its changed fields joined by "; ".
std::string text_of(const std::vector<Change>& changes) {
  std::string text;
  for (std::size_t i = 0; i < changes.size();) {
    const Change& c = changes[i];
    const char mark = c.change[0] == 'a' ? '+' : c.change[0] == 'r' ? '-' : '~';
    text += fmt::format("{} {}", mark, display(named(c)));
    if (c.field.empty()) {
      text += '\n';
      ++i;
      continue;
    }
    std::vector<std::string> fields;
    for (; i < changes.size() && !changes[i].field.empty() && changes[i].what == c.what && changes[i].id == c.id &&
           changes[i].occurrence == c.occurrence;
         ++i) {
      fields.push_back(fmt::format("{}: {} -> {}", changes[i].field, changes[i].old_text, changes[i].new_text));
    }
    text += fmt::format(": {}\n", display(fmt::format("{}", fmt::join(fields, "; "))));
  }
  return text;
}

// The rows of JSON and CSV: one per change.
ordered_json rows_of(const std::vector<Change>& changes) {
  ordered_json rows = ordered_json::array();
  for (const Change& c : changes) {
    rows.push_back({{"change", c.change},
                    {"what", c.what},
                    {"id", c.id},
                    {"occurrence", c.occurrence},
                    {"field", c.field.empty() ? ordered_json(nullptr) : ordered_json(c.field)},
                    {"old", c.old_value},
                    {"new", c.new_value}});
  }
  return rows;
}

// A JSON value as a table cell: texts raw, null empty, numbers as JSON has
// them, lists and objects as JSON.
std::string cell(const ordered_json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

Table table_of(const std::vector<Change>& changes, bool for_people) {
  Table table({{"change", false}, {"what", false}, {"id", false}, {"occurrence"}, {"field", false}, {"old", false},
               {"new", false}});
  for (const Change& c : changes) {
    table.add({c.change, c.what, c.id, std::to_string(c.occurrence), c.field,
               for_people && !c.field.empty() ? c.old_text : cell(c.old_value),
               for_people && !c.field.empty() ? c.new_text : cell(c.new_value)});
  }
  return table;
}

int diff(const std::string& old_path, const std::string& new_path, Format format) {
  auto old_package = open_valid_package(old_path), new_package = open_valid_package(new_path);
  Changes changes;
  compare_fields<Application>(changes, Where{"package", "", 1, ""}, old_package->view, new_package->view);
  const std::vector<Change>& list = changes.list();
  switch (format) {
    case Format::Json:
      print_out(ordered_json{{"old", old_path}, {"new", new_path}, {"equal", list.empty()}, {"changes", rows_of(list)}}
                    .dump(2) +
                "\n");
      break;
    case Format::Csv: print_out(table_of(list, false).csv()); break;
    case Format::Markdown:
      print_out(fmt::format("### Package changes: `{}` → `{}`\n\n{}", markdown_cell(old_path), markdown_cell(new_path),
                            list.empty() ? std::string("No changes.\n") : table_of(list, true).markdown()));
      break;
    case Format::Text: print_out(text_of(list)); break;
  }
  return list.empty() ? kSuccess : kVerdict;
}

}  // namespace

Command add_diff(CLI::App& command) {
  struct Options {
    std::string old_package, new_package;
    FormatOption format;
  };
  auto o = std::make_shared<Options>();
  command.add_option("OLD", o->old_package)->required();
  command.add_option("NEW", o->new_package)->required();
  add_format_option(command, o->format, "one row per change");
  command.footer(
      "What changed between two packages, record by record; CSV and Markdown give one\n"
      "row per change. Exit status 0 when they are the same, 1 when they differ, 2\n"
      "for any trouble.");
  return {&command, [o] { return diff(o->old_package, o->new_package, o->format.format()); }, Exits::Verdict};
}

}  // namespace cli
