// diff: what changed between two packages, record by record, each named by
// its identity (tile number, binding name, page index, ...).

#include <iostream>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <vorn_package/fields.hpp>

#include "cli.hpp"
#include "inputs.hpp"
#include "output.hpp"
#include "table.hpp"

namespace cli {
namespace {

using nlohmann::ordered_json;

// Used only in the data detail of a changed segment: a 64-bit XXH3 of each side lets a reader tell
// the two contents apart without printing them.
std::uint64_t hash(std::span<const std::uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

// Segment data are compared where they lie in the two mappings, read ahead.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // A size difference settles the answer before either span is touched; memcmp is never called on
  // empty spans, whose data() may be null.
  if (a.size() != b.size()) return false;
  will_need(a);
  will_need(b);
  return a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Decodes each view into its record so that match() can compare with == and build keys from
// fields. decltype is not evaluated, so views[0] is safe on an empty list.
template <class Views>
auto records(const Views& views) {
  std::vector<decltype(views[0].to_record())> out;
  out.reserve(views.size());
  for (auto v : views) out.push_back(v.to_record());
  return out;
}

// Keeps the views themselves, undecoded, for lists whose equality is decided by a lambda over the
// views (segments, profile plans).
template <class Views>
auto items(const Views& views) {
  return std::vector<decltype(views[0])>(views.begin(), views.end());
}

// A tile without its segments, which are compared on their own.
struct TileHeader {
  // Compared with the defaulted ==. physical_tile is also the key that tiles are matched by.
  std::uint32_t physical_tile, entry_point, command_address, diagnostic_address;
  friend bool operator==(const TileHeader&, const TileHeader&) = default;
};

// Keeps each change in three forms at once: a table row, a JSON object and a text line. All three
// stay in the order of the add() calls.
class Changes {
 public:
  void add(const char* change, std::string what, std::string id, std::vector<std::string> details = {}) {
    table_.add({change, what, id, fmt::format("{}", fmt::join(details, "; "))});
    list_.push_back({{"change", change}, {"what", what}, {"id", id}, {"details", details}});
    // The first letter of the change picks the sign: "added" gives '+', "removed" gives '-',
    // anything else gives '~'. For example, add("changed", "tile", "3", {"entry_point: 1 -> 2"})
    // starts the line with "~ tile".
    text_ += fmt::format("{} {} {}", change[0] == 'a' ? '+' : change[0] == 'r' ? '-' : '~', what, display(id));
    if (!details.empty()) text_ += fmt::format(": {}", display(fmt::format("{}", fmt::join(details, "; "))));
    text_ += '\n';
  }
  // list_ gains one element per add(), so it holds nothing only when no change was recorded.
  bool empty() const { return list_.empty(); }
  const ordered_json& json() const { return list_; }
  const std::string& text() const { return text_; }
  // One row per change, its details joined by "; ".
  const Table& table() const { return table_; }

 private:
  Table table_{{{"Change", false}, {"What", false}, {"Id", false}, {"Details", false}}};
  ordered_json list_ = ordered_json::array();
  std::string text_;
};

template <class T>
std::string show(const T& v) {
  // The string case must come first, since a std::string also has begin(). Quoting through
  // json_string keeps empty names and spaces visible.
  if constexpr (std::is_same_v<T, std::string>) {
    return json_string(v);
  } else if constexpr (requires { v.begin(); }) {
    return fmt::format("[{}]", fmt::join(v, ", "));
  } else {
    return fmt::format("{}", v);
  }
}

// Adds "field: old -> new" when they differ.
template <class T>
void field(std::vector<std::string>& details, std::string_view name, const T& a, const T& b) {
  // Needs only ==, not !=, so it works for any record with a defaulted equality.
  if (!(a == b)) details.push_back(fmt::format("{}: {} -> {}", name, show(a), show(b)));
}

// "field: old -> new" for each field of a record's list that differs, but
// those that make its identity (what match() names it by).
template <class Record>
auto other_fields(std::vector<std::string_view> identity) {
  // Visits every described field of Record through its member pointer and skips the names listed
  // as identity. For a HostPage, "index" is skipped because it is already in the key.
  return [identity = std::move(identity)](std::vector<std::string>& details, const Record& a, const Record& b) {
    for_each_field<Record>([&]<class F>(const F& f) {
      if (std::find(identity.begin(), identity.end(), f.name) == identity.end()) {
        field(details, f.name, a.*F::member, b.*F::member);
      }
    });
  };
}

// Matches two lists by key (first occurrence of a repeated key keeps its
// place; later ones get "#2", "#3" appended) and reports each side.
template <class T, class Key, class Equal, class Compare>
void match(Changes& changes, const char* what, const std::vector<T>& old_list, const std::vector<T>& new_list, Key key,
           Equal equal, Compare compare) {
  // Builds a sorted map from key to item. For example, keys "x", "x", "x" become "x", "x#2" and
  // "x#3". Since std::map orders by string, reports come in lexicographic order, so tile "10"
  // comes before tile "2".
  auto index = [&](const std::vector<T>& list) {
    std::map<std::string, const T*> out;
    std::map<std::string, int> seen;
    for (const T& item : list) {
      std::string k = key(item);
      int n = ++seen[k];
      out.emplace(n == 1 ? k : fmt::format("{}#{}", k, n), &item);
    }
    return out;
  };
  auto a = index(old_list), b = index(new_list);
  // All removals are reported first, then additions and changes, each in key order.
  for (const auto& [k, item] : a) {
    if (!b.contains(k)) changes.add("removed", what, k);
  }
  for (const auto& [k, item] : b) {
    auto old = a.find(k);
    if (old == a.end()) {
      changes.add("added", what, k);
    } else if (!equal(*old->second, *item)) {
      std::vector<std::string> details;
      // Runs only when equal() found a difference, so the details explain a change that equal()
      // has already established.
      compare(details, *old->second, *item);
      changes.add("changed", what, k, details);
    }
  }
}

template <class T>
bool equal_records(const T& a, const T& b) {
  return a == b;
}

bool equal_segments(const SegmentView& x, const SegmentView& y) {
  // The address is left out because it is the match key in compare_segments, and
  // equal_segment_lists checks it separately.
  return x.memory_size() == y.memory_size() && x.flags() == y.flags() && same_bytes(x.data(), y.data());
}

bool equal_segment_lists(const SegmentViews& a, const SegmentViews& b) {
  // Compares position by position, so two lists holding the same segments in a different order
  // count as different.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].address() != b[i].address() || !equal_segments(a[i], b[i])) return false;
  }
  return true;
}

void compare_segments(Changes& changes, std::uint32_t tile, const SegmentViews& a, const SegmentViews& b) {
  match(changes, "segment", items(a), items(b),
        [&](const SegmentView& s) { return fmt::format("tile {} 0x{:x}", tile, s.address()); }, equal_segments,
        [](std::vector<std::string>& d, const SegmentView& x, const SegmentView& y) {
          field(d, "memory_size", x.memory_size(), y.memory_size());
          field(d, "flags", x.flags(), y.flags());
          auto xd = x.data(), yd = y.data();
          if (!same_bytes(xd, yd)) {
            // The four-iterator mismatch stops at the shorter end. If 16 bytes match a 20-byte
            // segment's first 16, the offset reported is 0x10.
            auto differs = std::mismatch(xd.begin(), xd.end(), yd.begin(), yd.end());
            d.push_back(fmt::format("data: {} bytes (xxh3 {:016x}) -> {} bytes (xxh3 {:016x}), first difference at offset 0x{:x}",
                                    xd.size(), hash(xd), yd.size(), hash(yd), differs.first - xd.begin()));
          }
        });
}

// Returns kSuccess only when no change was recorded and kVerdict otherwise, whatever the format.
// The text format prints nothing when the packages are equal.
int diff(const std::string& old_path, const std::string& new_path, Format format) {
  auto old_package = open_valid_package(old_path), new_package = open_valid_package(new_path);
  const PackageView &a = old_package->view, &b = new_package->view;
  Changes changes;
  // The compiler version is a single value, so it is reported as one header change rather than
  // through match().
  if (a.compiler_version() != b.compiler_version()) {
    changes.add("changed", "header", "compiler_version",
                {fmt::format("{} -> {}", json_string(a.compiler_version()), json_string(b.compiler_version()))});
  }
  // Pairs each header with its view so that the equality check can also compare segments, which
  // TileHeader leaves out.
  auto headers = [](const TileViews& tiles) {
    std::vector<std::pair<TileHeader, TileView>> out;
    out.reserve(tiles.size());
    for (TileView t : tiles) {
      out.push_back({TileHeader{t.physical_tile(), t.entry_point(), t.command_address(), t.diagnostic_address()}, t});
    }
    return out;
  };
  using HeaderAndTile = std::pair<TileHeader, TileView>;
  // Tiles are keyed by their physical tile number as a decimal string.
  match(changes, "tile", headers(a.tiles()), headers(b.tiles()),
        [](const HeaderAndTile& t) { return std::to_string(t.first.physical_tile); },
        [](const HeaderAndTile& x, const HeaderAndTile& y) {
          return x.first == y.first && equal_segment_lists(x.second.segments(), y.second.segments());
        },
        [](std::vector<std::string>& d, const HeaderAndTile& x, const HeaderAndTile& y) {
          field(d, "entry_point", x.first.entry_point, y.first.entry_point);
          field(d, "command_address", x.first.command_address, y.first.command_address);
          field(d, "diagnostic_address", x.first.diagnostic_address, y.first.diagnostic_address);
          // Points the reader to the segment rows that compare_segments adds after the tile rows.
          if (!equal_segment_lists(x.second.segments(), y.second.segments())) d.push_back("segments (below)");
        });
  // Segments of the tiles that both packages hold.
  std::unordered_map<std::uint32_t, TileView> new_tiles;
  // emplace keeps the first tile of each number in the new package. Later duplicates are never
  // compared here.
  for (TileView t : b.tiles()) new_tiles.emplace(t.physical_tile(), t);
  for (TileView old_tile : a.tiles()) {
    auto found = new_tiles.find(old_tile.physical_tile());
    if (found == new_tiles.end()) continue;
    if (!equal_segment_lists(old_tile.segments(), found->second.segments())) {
      compare_segments(changes, old_tile.physical_tile(), old_tile.segments(), found->second.segments());
    }
    // Because the entry is erased, a second old tile with the same number finds nothing and is
    // skipped.
    new_tiles.erase(found);  // the first tile of a number only
  }
  // Slices are compared as a whole; only their count and binding_size() are reported, not which
  // slice moved.
  auto compare_binding = [](std::vector<std::string>& d, const Binding& x, const Binding& y) {
    field(d, "dtype", x.dtype, y.dtype);
    field(d, "shape", x.shape, y.shape);
    if (x.slices != y.slices) {
      d.push_back(fmt::format("slices: {} (size {}) -> {} (size {})", x.slices.size(), binding_size(x), y.slices.size(),
                              binding_size(y)));
    }
  };
  auto by_name = [](const Binding& x) { return x.name; };
  // Inputs, outputs and weights are matched separately, so one name in two of these lists is never
  // paired across them.
  match(changes, "input", records(a.inputs()), records(b.inputs()), by_name, equal_records<Binding>, compare_binding);
  match(changes, "output", records(a.outputs()), records(b.outputs()), by_name, equal_records<Binding>, compare_binding);
  match(changes, "weight", records(a.weights()), records(b.weights()), by_name, equal_records<Binding>, compare_binding);

  // The protocol fields are gathered into a single row, which is added only if at least one of
  // them differs.
  const HostExchangeView ea = a.host_exchange(), eb = b.host_exchange();
  {
    std::vector<std::string> d;
    field(d, "startup_mark", ea.startup_mark(), eb.startup_mark());
    field(d, "command_page", ea.command_page(), eb.command_page());
    field(d, "command_offset", ea.command_offset(), eb.command_offset());
    field(d, "attach_order", ea.attach_order().to_vector(), eb.attach_order().to_vector());
    if (!d.empty()) changes.add("changed", "host exchange", "protocol", d);
  }
  // Host pages are keyed by index, and every other field is listed on its own when it changes.
  match(changes, "host page", records(ea.pages()), records(eb.pages()),
        [](const HostPage& p) { return std::to_string(p.index); }, equal_records<HostPage>,
        other_fields<HostPage>({"index"}));
  match(changes, "host call", records(ea.calls()), records(eb.calls()), [](const HostCall& c) { return c.name; },
        equal_records<HostCall>,
        [](std::vector<std::string>& d, const HostCall& x, const HostCall& y) {
          field(d, "command", x.command, y.command);
          field(d, "phases", x.phases, y.phases);
          field(d, "invocations", x.invocations, y.invocations);
          field(d, "input_batch_ends", x.input_batch_ends, y.input_batch_ends);
          field(d, "output_batch_ends", x.output_batch_ends, y.output_batch_ends);
          // Slice lists are summarized by count only.
          if (x.inputs != y.inputs) d.push_back(fmt::format("inputs changed ({} -> {} slices)", x.inputs.size(), y.inputs.size()));
          if (x.outputs != y.outputs) d.push_back(fmt::format("outputs changed ({} -> {} slices)", x.outputs.size(), y.outputs.size()));
        });
  match(changes, "entry point", records(a.entry_points()), records(b.entry_points()),
        [](const EntryPoint& e) { return e.name; }, equal_records<EntryPoint>, other_fields<EntryPoint>({"name"}));
  match(changes, "config write", records(a.device_config_writes()), records(b.device_config_writes()),
        [](const DeviceConfigWrite& w) { return fmt::format("0x{:x}", w.offset); }, equal_records<DeviceConfigWrite>,
        other_fields<DeviceConfigWrite>({"offset"}));
  match(changes, "debug symbol", records(a.debug_symbols()), records(b.debug_symbols()),
        [](const DebugSymbol& s) { return s.name; }, equal_records<DebugSymbol>, other_fields<DebugSymbol>({"name"}));
  // The key joins the name with its tile, so one name on different tiles gives separate entries.
  // kWholeDeviceTile is shown as "device".
  match(changes, "debug region", records(a.debug_regions()), records(b.debug_regions()),
        [](const DebugRegion& r) { return fmt::format("{} on {}", r.name, r.physical_tile == kWholeDeviceTile ? std::string("device") : fmt::format("tile {}", r.physical_tile)); },
        equal_records<DebugRegion>, other_fields<DebugRegion>({"name", "physical_tile"}));
  // Plans step by step, each step decoded only for the comparison.
  auto changed_steps = [](const TileProfilePlanView& x, const TileProfilePlanView& y) {
    // Counts differences over the common prefix only. Plans of 5 and 7 steps with one differing
    // among the first 5 give "steps: 5 -> 7; 1 steps changed".
    auto xs = x.steps(), ys = y.steps();
    std::size_t changed = 0;
    for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) changed += !(xs[i].to_record() == ys[i].to_record());
    return changed;
  };
  match(changes, "profile plan", items(a.profile_tiles()), items(b.profile_tiles()),
        [](const TileProfilePlanView& p) { return fmt::format("tile {}", p.physical_tile()); },
        [&](const TileProfilePlanView& x, const TileProfilePlanView& y) {
          // The size check comes first because changed_steps() ignores the extra steps of the
          // longer plan.
          return x.steps().size() == y.steps().size() && changed_steps(x, y) == 0;
        },
        [&](std::vector<std::string>& d, const TileProfilePlanView& x, const TileProfilePlanView& y) {
          field(d, "steps", x.steps().size(), y.steps().size());
          if (std::size_t changed = changed_steps(x, y)) d.push_back(fmt::format("{} steps changed", changed));
        });

  switch (format) {
    case Format::Json:
      print_out(ordered_json{{"old", old_path}, {"new", new_path}, {"equal", changes.empty()}, {"changes", changes.json()}}
                    .dump(2) +
                "\n");
      break;
    case Format::Csv: print_out(changes.table().csv()); break;
    case Format::Markdown:
      print_out(fmt::format("### Package changes: `{}` → `{}`\n\n{}", markdown_cell(old_path), markdown_cell(new_path),
                            changes.empty() ? std::string("No changes.\n") : changes.table().markdown()));
      break;
    case Format::Text:
      if (!changes.empty()) print_out(changes.text());
      break;
  }
  return changes.empty() ? kSuccess : kVerdict;
}

}  // namespace

Command add_diff(CLI::App& tool) {
  struct Options {
    std::string old_package, new_package;
    FormatOption format;
  };
  // The options live in a shared_ptr so that the callback, which runs after parsing, reads the
  // values the parser filled in.
  auto o = std::make_shared<Options>();
  auto* command = tool.add_subcommand("diff", "Semantic difference of two packages (exit 1 when they differ)");
  command->add_option("OLD", o->old_package)->required();
  command->add_option("NEW", o->new_package)->required();
  add_format_option(*command, o->format, "one row per change");
  // Exits::Verdict marks the command as one whose nonzero exit reports a difference, matching the
  // kVerdict that diff() returns.
  return {command, [o] { return diff(o->old_package, o->new_package, o->format.format()); }, Exits::Verdict};
}

}  // namespace cli
