// Each analysis result row's columns, listed once: the column's name (the
// JSON key, the CSV heading, the Python frame's column), its heading in
// text and Markdown, one line saying what it is and in which unit, how
// people read it, and how it is read from the row. The tool's JSON rows,
// CSV, Markdown and text tables, and the Python frames' columns and dtypes
// are made from these lists, so a column added to a row is added here and
// in the analysis that fills it, and nowhere else.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <vorn_package/analysis.hpp>
#include <vorn_package/history.hpp>
#include <vorn_package/memory.hpp>
#include <vorn_package/tensors.hpp>
#include <vorn_package/verify.hpp>

namespace vorn_package {

// How a column reads to people (text and Markdown); JSON and CSV carry the
// value as it is.
enum class ColumnDisplay {
  Plain,          // 12345
  Hex,            // 0x4c000, as inspect shows addresses
  Signed,         // +12, -3
  Tenths,         // 12.3 (one decimal)
  Thousandths,    // 12.345 (three decimals)
  Whole,          // 12 (rounded half away from zero)
  Percent,        // 12.3% (a share, one decimal)
  SignedPercent,  // +12.3%
  Shape,          // a list of numbers as 2x3 ("scalar" when empty); other lists read 1,2,3
  General,        // 0.125, 1.5e-07: a measured value, six significant digits
};

// The display's name, as the page's script knows it ("signed_percent").
constexpr std::string_view to_string(ColumnDisplay display) {
  // Each display's name sits at the index of its enumerator's value, so this list must follow the
  // enum's order and count: SignedPercent is the eighth enumerator, value 7, and kNames[7] is
  // "signed_percent". A display added to the enum needs its name added here at the same place.
  constexpr std::string_view kNames[] = {"plain",   "hex",     "signed",         "tenths", "thousandths",
                                         "whole",   "percent", "signed_percent", "shape",  "general"};
  // The cast gives the enumerator's underlying value, used directly as the array index with no
  // bounds check.
  return kNames[static_cast<std::size_t>(display)];
}

// A column: `Get` reads its value from a row (a member, or a function of the
// row). `none` is what people read for a missing value (a null in JSON).
template <auto Get>
struct ResultColumn {
  // The column's key in JSON and CSV and its Python column; the macro below fills it from the
  // member's own name.
  std::string_view name;
  // The key column is the row's grouping value, and whoever prints it supplies a heading for what
  // the rows are grouped by.
  std::string_view heading;  // empty for the key: its heading is the key's ("Kernel", "Phase")
  // One line for people saying what the value is and its unit; it says nothing to the code that
  // reads the value.
  std::string_view doc;
  ColumnDisplay display = ColumnDisplay::Plain;
  // Shown in text and Markdown in place of an empty optional, such as "-", "new" or "inf"; left
  // empty, a missing value reads as nothing.
  std::string_view none = "";
  // The reader is kept as a static of the type rather than of the object, so every column is its
  // own type and column_value() can read it from the type alone.
  static constexpr auto get = Get;
};

// A column's value in a row.
template <class Column, class Row>
decltype(auto) column_value(const Row& row) {
  // std::invoke calls a function of the row or reads a pointer to a member. decltype(auto) keeps a
  // member's result as a const reference into the row, while a function such as label_kind_name
  // returns its std::string by value.
  return std::invoke(Column::get, row);
}

// Specialised for every result row: its `name` and its `columns`, in the
// order of the JSON's fields.
template <class Row>
struct ResultColumns;

// Calls f(column) for each column of Row, in order.
template <class Row, class F>
constexpr void for_each_column(F&& f) {
  // std::apply spreads the tuple of columns, and the comma fold calls f on each one from left to
  // right. The columns differ in type, so f must take any column, as a generic lambda does. A Row
  // without a specialisation of ResultColumns fails to compile here.
  std::apply([&](const auto&... column) { (f(column), ...); }, ResultColumns<Row>::columns);
}

namespace result_detail {
// A step kind's share of a run tile row, as one column per kind would read
// it; and the keys that are the row's own value rather than a member.
inline std::string memory_kind_name(const MemoryKindRow& r) { return to_string(r.kind); }
// to_string's C string becomes an owned std::string, so the kind reads as text: a label of kind
// Weight gives "weight".
inline std::string label_kind_name(const MemoryLabelRow& r) { return to_string(r.kind); }
inline std::string address_kind_name(const MemoryAddressRow& r) { return to_string(r.kind); }
// A tile as a number, any other key as its text.
inline KeyValue diff_key(const MemoryDiffRow& r) {
  // A tile row gives its number widened to 64 bits, so JSON holds 5 rather than the text "5" that
  // key also holds; a label or kind row, whose tile is empty, gives its key.
  return r.tile ? KeyValue(std::uint64_t{*r.tile}) : KeyValue(r.key);
}
// One share per step kind, filled by kind_share_percent into one array-valued column instead of
// one member per kind.
inline std::array<double, kStepKindCount> kind_shares(const RunTileRow& r) {
  std::array<double, kStepKindCount> shares{};
  // The index is cast back to a step kind, which holds because ProfileStepKind's values run from 0
  // without gaps (Exchange 0 to Idle 3).
  for (std::size_t k = 0; k < kStepKindCount; ++k) shares[k] = kind_share_percent(r, static_cast<ProfileStepKind>(k));
  return shares;
}
}  // namespace result_detail

// Stringizes the member, so the column's name is the member's name and renaming a member renames
// its JSON key. The other arguments fill heading, doc, display and none in that order.
// VORN_PACKAGE_COLUMN(ComparisonRow, delta_cycles, "Delta", "...", ColumnDisplay::Signed) becomes
// ResultColumn<&ComparisonRow::delta_cycles>{"delta_cycles", "Delta", "...",
// ColumnDisplay::Signed}, leaving none empty.
#define VORN_PACKAGE_COLUMN(Row, member, ...) ResultColumn<&Row::member>{#member, __VA_ARGS__}

template <>
struct ResultColumns<ComparisonRow> {
  static constexpr std::string_view name = "compare";
  // A std::tuple deduced from its elements, since every column is its own type; its order is the
  // order of the JSON's fields.
  static constexpr std::tuple columns{
      VORN_PACKAGE_COLUMN(ComparisonRow, key, "", "The group: a kernel, an operation, a kind, a tile, a phase."),
      VORN_PACKAGE_COLUMN(ComparisonRow, base_cycles, "Base cycles", "The group's cycles in the base run (0 if absent)."),
      VORN_PACKAGE_COLUMN(ComparisonRow, new_cycles, "New cycles", "The group's cycles in the new run (0 if absent)."),
      VORN_PACKAGE_COLUMN(ComparisonRow, delta_cycles, "Delta", "new_cycles - base_cycles, in cycles.",
                          ColumnDisplay::Signed),
      VORN_PACKAGE_COLUMN(ComparisonRow, delta_percent, "Delta %",
                          "100 x delta_cycles / base_cycles, in percent; null where the base has none.",
                          ColumnDisplay::SignedPercent, "new"),
      VORN_PACKAGE_COLUMN(ComparisonRow, base_critical_cycles, "Base critical",
                          "The group's cycles on the base run's critical path (0 if absent); null unless both runs "
                          "are in lockstep and grouped by kernel, operation or kind.",
                          ColumnDisplay::Plain),
      VORN_PACKAGE_COLUMN(ComparisonRow, new_critical_cycles, "New critical",
                          "The group's cycles on the new run's critical path (0 if absent); null as base_critical_cycles.",
                          ColumnDisplay::Plain),
      VORN_PACKAGE_COLUMN(ComparisonRow, critical_delta_cycles, "Critical delta",
                          "new_critical_cycles - base_critical_cycles: what the group added to the run, in cycles.",
                          ColumnDisplay::Signed),
  };
};

template <>
struct ResultColumns<ImbalanceRow> {
  static constexpr std::string_view name = "imbalance";
  // Only straggler_tile names a text for a missing value ("-"), so the table shows a dash where no
  // tile was busy.
  static constexpr std::tuple columns{
      VORN_PACKAGE_COLUMN(ImbalanceRow, key, "", "The group: a phase, an epoch, a kernel, ..."),
      VORN_PACKAGE_COLUMN(ImbalanceRow, tiles, "Tiles", "Tiles with samples in the group."),
      VORN_PACKAGE_COLUMN(ImbalanceRow, busy_min, "Busy min", "The least busy tile's Compute and Exchange cycles."),
      VORN_PACKAGE_COLUMN(ImbalanceRow, busy_median, "Busy median",
                          "The median tile's busy cycles (the lower middle of an even count)."),
      VORN_PACKAGE_COLUMN(ImbalanceRow, busy_max, "Busy max", "The busiest tile's busy cycles."),
      VORN_PACKAGE_COLUMN(ImbalanceRow, straggler_tile, "Straggler",
                          "The busiest tile, the lowest on ties; null where no tile was busy.", ColumnDisplay::Plain,
                          "-"),
      VORN_PACKAGE_COLUMN(ImbalanceRow, imbalance_cycles, "Imbalance",
                          "What a perfect balance would save: the sum of busy_max - busy over the tiles, in cycles."),
      VORN_PACKAGE_COLUMN(ImbalanceRow, sync_cycles, "Sync", "The group's Synchronization cycles on all its tiles."),
  };
};

template <>
struct ResultColumns<StragglerRow> {
  static constexpr std::string_view name = "stragglers";
  // Each straggler row is one tile, and its imbalance sums the groups it was the straggler of.
  static constexpr std::tuple columns{
      VORN_PACKAGE_COLUMN(StragglerRow, tile, "Tile", "A tile that was the straggler of a group."),
      VORN_PACKAGE_COLUMN(StragglerRow, groups, "Groups", "How many groups it was the straggler of."),
      VORN_PACKAGE_COLUMN(StragglerRow, imbalance_cycles, "Imbalance",
                          "The sum of those groups' imbalance_cycles, in cycles."),
  };
};

template <>
struct ResultColumns<RunTileRow> {
  static constexpr std::string_view name = "run tiles";
  // Only the last column is not a member: it is named explicitly and reads the whole array of kind
  // shares, shown with the Percent display.
  static constexpr std::tuple columns{
      VORN_PACKAGE_COLUMN(RunTileRow, physical_tile, "Tile", "The tile of the report's entry."),
      VORN_PACKAGE_COLUMN(RunTileRow, steps, "Steps", "Its samples."),
      VORN_PACKAGE_COLUMN(RunTileRow, cycles, "Cycles", "The sum of their cycles."),
      VORN_PACKAGE_COLUMN(RunTileRow, time_us, "Time (us)", "cycles at the clock, in µs; null without a clock.",
                          ColumnDisplay::Thousandths),
      ResultColumn<&result_detail::kind_shares>{"kind_share_percent", "%",
                                                "Each step kind's share of the tile's cycles, in percent.",
                                                ColumnDisplay::Percent},
  };
};

template <>
struct ResultColumns<RunKeyRow> {
  static constexpr std::string_view name = "run keys";
  // The key here is a member named name, with its own heading "Name", rather than a key with an
  // empty heading.
  static constexpr std::tuple columns{
      VORN_PACKAGE_COLUMN(RunKeyRow, name, "Name", "The kernel or the operation."),
      VORN_PACKAGE_COLUMN(RunKeyRow, count, "Count", "Its samples."),
      VORN_PACKAGE_COLUMN(RunKeyRow, cycles, "Cycles", "The sum of their cycles."),
      VORN_PACKAGE_COLUMN(RunKeyRow, mean_cycles, "Mean", "cycles / count.", ColumnDisplay::Tenths),
      VORN_PACKAGE_COLUMN(RunKeyRow, share_percent, "Share", "Its share of the cycles of all tiles, in percent.",
                          ColumnDisplay::Percent),
  };
};

template <>
struct ResultColumns<MemoryLabelRow> {
  static constexpr std::string_view name = "memory by label";
  // The kind is read through a function, because a MemoryKind has no text form of its own; named
  // explicitly as "kind".
  static constexpr std::tuple columns{
      VORN_PACKAGE_COLUMN(MemoryLabelRow, key, "Label", "The label: a binding, a debug region, [unattributed]."),
      ResultColumn<&result_detail::label_kind_name>{"kind", "Kind",
                                                    "input, output, weight, region or segment."},
      VORN_PACKAGE_COLUMN(MemoryLabelRow, bytes, "Bytes", "Its bytes on all tiles."),
      VORN_PACKAGE_COLUMN(MemoryLabelRow, tiles, "Tiles", "Tiles holding any of its bytes."),
      VORN_PACKAGE_COLUMN(MemoryLabelRow, max_tile_bytes, "Max tile bytes", "Its bytes on the tile with the most."),
      VORN_PACKAGE_COLUMN(MemoryLabelRow, max_tile, "Max tile", "That tile, the lowest on ties."),
  };
};

template <>
struct ResultColumns<MemoryKindRow> {
  static constexpr std::string_view name = "memory by kind";
  // This column is named "key" but reads the row's kind as text, so the JSON field "key" of a kind
  // row holds "input", "weight" and so on.
  static constexpr std::tuple columns{
      ResultColumn<&result_detail::memory_kind_name>{"key", "Kind", "input, output, weight, region or segment."},
      VORN_PACKAGE_COLUMN(MemoryKindRow, bytes, "Bytes", "The kind's bytes on all tiles."),
      VORN_PACKAGE_COLUMN(MemoryKindRow, tiles, "Tiles", "Tiles holding any of them."),
  };
};

template <>
struct ResultColumns<MemoryTileRow> {
  static constexpr std::string_view name = "memory by tile";
  // Written out without the macro, because the column's name "key" differs from the member it
  // reads, tile.
  static constexpr std::tuple columns{
      ResultColumn<&MemoryTileRow::tile>{"key", "Tile", "The tile."},
      VORN_PACKAGE_COLUMN(MemoryTileRow, used, "Used", "Bytes of its 638,976 that are not free."),
      VORN_PACKAGE_COLUMN(MemoryTileRow, free, "Free", "Its free bytes."),
      VORN_PACKAGE_COLUMN(MemoryTileRow, largest_free, "Largest free", "Its longest run of free bytes."),
      VORN_PACKAGE_COLUMN(MemoryTileRow, top_label, "Top label",
                          "The label with the most bytes on it (ties by name); null if none."),
  };
};

template <>
struct ResultColumns<MemoryAddressRow> {
  static constexpr std::string_view name = "memory by address";
  // Start and end show in hex, as addresses do; bytes is the plain difference between them.
  static constexpr std::tuple columns{
      VORN_PACKAGE_COLUMN(MemoryAddressRow, start, "Start", "The run's first address.", ColumnDisplay::Hex),
      VORN_PACKAGE_COLUMN(MemoryAddressRow, end, "End", "The address after its last byte.", ColumnDisplay::Hex),
      VORN_PACKAGE_COLUMN(MemoryAddressRow, label, "Label", "What fills it."),
      ResultColumn<&result_detail::address_kind_name>{"kind", "Kind",
                                                      "input, output, weight, region, segment or free."},
      VORN_PACKAGE_COLUMN(MemoryAddressRow, bytes, "Bytes", "end - start."),
  };
};

template <>
struct ResultColumns<MemoryDiffRow> {
  static constexpr std::string_view name = "memory diff";
  // The key column reads through diff_key, so a tile diff carries numbers and a label or kind diff
  // carries text under the same name.
  static constexpr std::tuple columns{
      ResultColumn<&result_detail::diff_key>{"key", "", "A label, a kind, or a tile."},
      VORN_PACKAGE_COLUMN(MemoryDiffRow, old_bytes, "Old bytes", "Its bytes in the old package (by tile: used)."),
      VORN_PACKAGE_COLUMN(MemoryDiffRow, new_bytes, "New bytes", "Its bytes in the new package (by tile: used)."),
      VORN_PACKAGE_COLUMN(MemoryDiffRow, delta_bytes, "Delta", "new_bytes - old_bytes.", ColumnDisplay::Signed),
      VORN_PACKAGE_COLUMN(MemoryDiffRow, delta_percent, "Delta %",
                          "100 x delta_bytes / old_bytes, in percent; null where old is 0.",
                          ColumnDisplay::SignedPercent, "new"),
  };
};

template <>
struct ResultColumns<ChangePoint> {
  static constexpr std::string_view name = "changes";
  // Three columns name what a missing value reads as: delta_percent "from 0", score "inf".
  static constexpr std::tuple columns{
      VORN_PACKAGE_COLUMN(ChangePoint, key, "", "The series: run (the runs' lengths) or a kernel, an operation, ..."),
      VORN_PACKAGE_COLUMN(ChangePoint, index, "Index", "The first run after the change, counted from 0."),
      VORN_PACKAGE_COLUMN(ChangePoint, run, "Run", "That run's label."),
      VORN_PACKAGE_COLUMN(ChangePoint, before, "Before", "The median of the runs before it, in its segment, in cycles.",
                          ColumnDisplay::Tenths),
      VORN_PACKAGE_COLUMN(ChangePoint, after, "After", "The median of the runs from it on, in its segment, in cycles.",
                          ColumnDisplay::Tenths),
      VORN_PACKAGE_COLUMN(ChangePoint, delta_percent, "Change",
                          "100 x (after - before) / before, in percent; null where before is 0.",
                          ColumnDisplay::SignedPercent, "from 0"),
      VORN_PACKAGE_COLUMN(ChangePoint, score, "Score",
                          "The change in units of the noise: |after - before| / (sigma x sqrt(1/nL + 1/nR)); null "
                          "when infinite (a series without noise).",
                          ColumnDisplay::Tenths, "inf"),
  };
};

template <>
struct ResultColumns<WhatIfRow> {
  static constexpr std::string_view name = "whatif";
  // The savings are shown whole and their share as a percent; cycles and critical_cycles are
  // plain.
  static constexpr std::tuple columns{
      VORN_PACKAGE_COLUMN(WhatIfRow, key, "", "The kernel, the operation or the kind."),
      VORN_PACKAGE_COLUMN(WhatIfRow, cycles, "Cycles", "Its samples' cycles on all tiles."),
      VORN_PACKAGE_COLUMN(WhatIfRow, critical_cycles, "Critical",
                          "Its cycles on the critical tile of each interval between barriers, summed."),
      VORN_PACKAGE_COLUMN(WhatIfRow, saving_if_free_cycles, "Saved if free",
                          "How much shorter the run would be were it free, in cycles.", ColumnDisplay::Whole),
      VORN_PACKAGE_COLUMN(WhatIfRow, saving_if_free_percent, "Saved %",
                          "That, in percent of the run.", ColumnDisplay::Percent),
  };
};

template <>
struct ResultColumns<TensorRow> {
  static constexpr std::string_view name = "tensors";
  // The statistics read "-" when missing and show six significant digits, since they are measured
  // element values.
  static constexpr std::tuple columns{
      VORN_PACKAGE_COLUMN(TensorRow, key, "Tensor", "The binding's name."),
      VORN_PACKAGE_COLUMN(TensorRow, kind, "Kind", "input, output or weight."),
      VORN_PACKAGE_COLUMN(TensorRow, dtype, "Dtype", "Its element type (u8 when its bytes are listed flat)."),
      VORN_PACKAGE_COLUMN(TensorRow, shape, "Shape", "Its shape, C order; empty for a scalar.", ColumnDisplay::Shape),
      VORN_PACKAGE_COLUMN(TensorRow, bytes, "Bytes", "Its bytes: the end of its furthest slice."),
      VORN_PACKAGE_COLUMN(TensorRow, tiles, "Tiles", "The distinct tiles its slices lie on."),
      VORN_PACKAGE_COLUMN(TensorRow, min, "Min", "The least of its finite elements.", ColumnDisplay::General, "-"),
      VORN_PACKAGE_COLUMN(TensorRow, max, "Max", "The greatest of its finite elements.", ColumnDisplay::General, "-"),
      VORN_PACKAGE_COLUMN(TensorRow, mean, "Mean", "The mean of its finite elements.", ColumnDisplay::General, "-"),
      VORN_PACKAGE_COLUMN(TensorRow, nonfinite, "Nonfinite", "How many elements are NaN or infinite.",
                          ColumnDisplay::Plain, "-"),
      VORN_PACKAGE_COLUMN(TensorRow, note, "Note", "Why its bytes are listed flat."),
  };
};

template <>
struct ResultColumns<VerifyTensorRow> {
  static constexpr std::string_view name = "verify by tensor";
  // The error columns and worst_index read "-" when missing, as for a tensor without mismatches.
  static constexpr std::tuple columns{
      VORN_PACKAGE_COLUMN(VerifyTensorRow, key, "Output", "The output binding's name."),
      VORN_PACKAGE_COLUMN(VerifyTensorRow, dtype, "Dtype", "Its element type."),
      VORN_PACKAGE_COLUMN(VerifyTensorRow, elements, "Elements", "Elements compared."),
      VORN_PACKAGE_COLUMN(VerifyTensorRow, mismatches, "Mismatches", "Elements outside the tolerances."),
      VORN_PACKAGE_COLUMN(VerifyTensorRow, nan_mismatches, "NaN against number",
                          "Of those, a NaN where the other side has a number (no error measures them)."),
      VORN_PACKAGE_COLUMN(VerifyTensorRow, max_abs_error, "Max abs error",
                          "The largest |run - reference|, pairs with a NaN left out.", ColumnDisplay::General, "-"),
      VORN_PACKAGE_COLUMN(VerifyTensorRow, max_rel_error, "Max rel error",
                          "The largest |run - reference| / |reference| where the reference is not 0.",
                          ColumnDisplay::General, "-"),
      VORN_PACKAGE_COLUMN(VerifyTensorRow, worst_index, "Worst at",
                          "The flat index of the mismatch furthest off, the lowest on ties.", ColumnDisplay::Plain, "-"),
      VORN_PACKAGE_COLUMN(VerifyTensorRow, tiles, "Tiles", "The tiles holding mismatching elements, ascending."),
  };
};

template <>
struct ResultColumns<VerifyTileRow> {
  static constexpr std::string_view name = "verify by tile";
  // An element counts on the tile holding its first byte, so each compared element is counted on
  // exactly one tile.
  static constexpr std::tuple columns{
      VORN_PACKAGE_COLUMN(VerifyTileRow, key, "Tile", "The tile."),
      VORN_PACKAGE_COLUMN(VerifyTileRow, elements, "Elements", "Compared elements whose first byte it holds."),
      VORN_PACKAGE_COLUMN(VerifyTileRow, mismatches, "Mismatches", "Of those, outside the tolerances."),
  };
};

#undef VORN_PACKAGE_COLUMN

// ---------------------------------------------------------------------------
// Each result's facts (its summary beside its rows), listed once as the
// rows' columns are: where the fact sits in the JSON document (a dotted
// path: "base.run_cycles" is "run_cycles" in the object "base"), its
// heading for people (empty where the text says it in a sentence of its
// own), one line saying what it is, and how it is read. The tool's JSON
// documents, the text and Markdown beside the tables, the Python module's
// dicts of a result and the page read these lists, so a fact added to a
// summary is added here and in the analysis that fills it.
enum class FactPlace {
  BeforeTables,  // in the JSON's order before the result's tables
  AfterTables,   // after them
};

template <auto Get>
struct ResultFact {
  // A dotted path: each part before the last names an object in the JSON document, so
  // "base.run_cycles" nests run_cycles in base.
  std::string_view name;
  // Empty in every fact listed here, so each one is said in a sentence of its own beside the
  // tables.
  std::string_view heading;
  std::string_view doc;
  ColumnDisplay display = ColumnDisplay::Plain;
  // A missing value (an empty optional) leaves the key out rather than null.
  bool omitted_when_missing = false;
  // Where the fact goes relative to the result's tables; every fact listed here but Verification's
  // missing stays before them.
  FactPlace place = FactPlace::BeforeTables;
  // As for columns, the reader belongs to the type, so a captureless lambda passed as Get gives
  // each fact its own type.
  static constexpr auto get = Get;
};

template <class Fact, class Summary>
decltype(auto) fact_value(const Summary& summary) {
  // Invokes the fact's reader, a member pointer, a function or a lambda, on the summary, keeping a
  // reference where a member is read.
  return std::invoke(Fact::get, summary);
}

// Specialised for every result with facts: its `facts`, in the JSON's order.
template <class Summary>
struct ResultFacts;

template <class Summary, class F>
constexpr void for_each_fact(F&& f) {
  // Calls f on each fact in tuple order, which is the JSON order; a Summary without a ResultFacts
  // specialisation fails to compile.
  std::apply([&](const auto&... fact) { (f(fact), ...); }, ResultFacts<Summary>::facts);
}

namespace result_detail {
// The grouping is written as its name, so the "by" fact reads as a string rather than an enum
// value.
inline std::string comparison_by(const Comparison& c) { return to_string(c.by); }
inline std::string whatif_by(const WhatIf& w) { return to_string(w.by); }
inline std::string change_by(const MemoryChange& c) { return to_string(c.by); }
// The keys made faster, {KEY: PCT}; none without a projection.
inline std::optional<std::vector<Faster>> whatif_faster(const WhatIf& w) {
  if (w.summary.faster.empty()) return std::nullopt;
  // Returns a copy of the list, so the fact's value does not refer into the WhatIf.
  return w.summary.faster;
}
}  // namespace result_detail

// Unlike the column macro, the name is given in full as a dotted path, and get may be a member
// pointer, a function or a lambda. The arguments after get fill heading, doc, display,
// omitted_when_missing and place in that order.
#define VORN_PACKAGE_FACT(Summary, name, get, ...) ResultFact<get>{name, __VA_ARGS__}

template <>
struct ResultFacts<Comparison> {
  // The base.* and new.* facts nest into two objects, base and new, each with path, run_cycles and
  // model_cycles.
  static constexpr std::tuple facts{
      VORN_PACKAGE_FACT(Comparison, "by", &result_detail::comparison_by, "", "What the rows are grouped by."),
      VORN_PACKAGE_FACT(Comparison, "base.path", &Comparison::base_path, "", "The base run, as its caller named it."),
      VORN_PACKAGE_FACT(Comparison, "base.run_cycles", &Comparison::base_run_cycles, "",
                        "The base run's length: its longest tile, in cycles."),
      VORN_PACKAGE_FACT(Comparison, "base.model_cycles", &Comparison::base_model_cycles, "",
                        "The base run barrier to barrier (whatif's model), in cycles; null off the critical path."),
      VORN_PACKAGE_FACT(Comparison, "new.path", &Comparison::new_path, "", "The new run, as its caller named it."),
      VORN_PACKAGE_FACT(Comparison, "new.run_cycles", &Comparison::new_run_cycles, "",
                        "The new run's length: its longest tile, in cycles."),
      VORN_PACKAGE_FACT(Comparison, "new.model_cycles", &Comparison::new_model_cycles, "",
                        "The new run barrier to barrier, in cycles; null off the critical path."),
      VORN_PACKAGE_FACT(Comparison, "run_delta_percent", &Comparison::run_delta_percent, "",
                        "100 x (new - base) / base of the runs' lengths; null where the base run is 0.",
                        ColumnDisplay::SignedPercent),
      VORN_PACKAGE_FACT(Comparison, "barrier_delta_cycles", &Comparison::barrier_delta_cycles, "",
                        "The change of the barriers' cycles: new.model_cycles - base.model_cycles is the rows' "
                        "critical_delta_cycles summed plus this.",
                        ColumnDisplay::Signed),
  };
};

template <>
struct ResultFacts<RunSummary> {
  static constexpr std::tuple facts{
      VORN_PACKAGE_FACT(RunSummary, "clock_hz", &RunSummary::clock_hz, "", "The run's clock, in Hz (0: none)."),
      VORN_PACKAGE_FACT(RunSummary, "total_cycles", &RunSummary::total_cycles, "", "The cycles of all tiles."),
  };
};

template <>
struct ResultFacts<WhatIf> {
  // The four facts of a projection pass true for omitted_when_missing, so a run with no keys made
  // faster leaves those keys out instead of writing nulls.
  static constexpr std::tuple facts{
      VORN_PACKAGE_FACT(WhatIf, "by", &result_detail::whatif_by, "", "What the rows are grouped by."),
      VORN_PACKAGE_FACT(WhatIf, "summary.run_cycles", [](const WhatIf& w) { return w.summary.run_cycles; }, "",
                        "The run's length: its longest tile, in cycles."),
      VORN_PACKAGE_FACT(WhatIf, "summary.model_cycles", [](const WhatIf& w) { return w.summary.model_cycles; }, "",
                        "Barrier to barrier: each interval's most work plus its barrier, summed, in cycles."),
      VORN_PACKAGE_FACT(WhatIf, "summary.intervals", [](const WhatIf& w) { return w.summary.intervals; }, "",
                        "The intervals between barriers: barriers + 1."),
      VORN_PACKAGE_FACT(WhatIf, "summary.barrier_cycles", [](const WhatIf& w) { return w.summary.barrier_cycles; },
                        "", "The barriers' cycles: each the least any tile waited in it."),
      VORN_PACKAGE_FACT(WhatIf, "summary.balance_saving_cycles",
                        [](const WhatIf& w) { return w.summary.balance_saving_cycles; }, "",
                        "What perfectly balanced intervals would save, in cycles.", ColumnDisplay::Whole),
      VORN_PACKAGE_FACT(WhatIf, "summary.projected_cycles", [](const WhatIf& w) { return w.summary.projected_cycles; },
                        "", "With the keys made faster: the run's projected length, in cycles.",
                        ColumnDisplay::Whole, true),
      VORN_PACKAGE_FACT(WhatIf, "summary.saving_cycles", [](const WhatIf& w) { return w.summary.saving_cycles; }, "",
                        "With the keys made faster: what the run saves, in cycles.", ColumnDisplay::Whole, true),
      VORN_PACKAGE_FACT(WhatIf, "summary.saving_percent", [](const WhatIf& w) { return w.summary.saving_percent; },
                        "", "100 x saving_cycles / run_cycles, in percent.", ColumnDisplay::Percent, true),
      VORN_PACKAGE_FACT(WhatIf, "summary.faster", &result_detail::whatif_faster, "",
                        "The keys made faster: {KEY: PCT}.", ColumnDisplay::General, true),
  };
};

template <>
struct ResultFacts<MemorySummary> {
  // All of these use the default place and Plain display, so they are written before the rows in
  // the order listed.
  static constexpr std::tuple facts{
      VORN_PACKAGE_FACT(MemorySummary, "summary.tiles", &MemorySummary::tiles, "", "The package's tiles."),
      VORN_PACKAGE_FACT(MemorySummary, "summary.used_total", &MemorySummary::used_total, "",
                        "Bytes used on all tiles."),
      VORN_PACKAGE_FACT(MemorySummary, "summary.used_min", &MemorySummary::used_min, "", "The emptiest tile's bytes."),
      VORN_PACKAGE_FACT(MemorySummary, "summary.min_tile", &MemorySummary::min_tile, "", "The emptiest tile."),
      VORN_PACKAGE_FACT(MemorySummary, "summary.used_median", &MemorySummary::used_median, "",
                        "The median tile's bytes (the lower middle)."),
      VORN_PACKAGE_FACT(MemorySummary, "summary.median_tile", &MemorySummary::median_tile, "", "The median tile."),
      VORN_PACKAGE_FACT(MemorySummary, "summary.used_p99", &MemorySummary::used_p99, "",
                        "The 99th percentile tile's bytes."),
      VORN_PACKAGE_FACT(MemorySummary, "summary.p99_tile", &MemorySummary::p99_tile, "", "The 99th percentile tile."),
      VORN_PACKAGE_FACT(MemorySummary, "summary.used_max", &MemorySummary::used_max, "", "The fullest tile's bytes."),
      VORN_PACKAGE_FACT(MemorySummary, "summary.max_tile", &MemorySummary::max_tile, "", "The fullest tile."),
      VORN_PACKAGE_FACT(MemorySummary, "summary.tiles_over_90_percent", &MemorySummary::tiles_over_90_percent, "",
                        "Tiles using more than 90 % of their bytes."),
      VORN_PACKAGE_FACT(MemorySummary, "summary.region_bytes_outside_window",
                        &MemorySummary::region_bytes_outside_window, "",
                        "Bytes of debug regions outside the tiles' window, not counted."),
  };
};

template <>
struct ResultFacts<MemoryChange> {
  // The paths are optionals that the caller fills in; with omitted_when_missing false, an unset
  // path is written as null.
  static constexpr std::tuple facts{
      VORN_PACKAGE_FACT(MemoryChange, "by", &result_detail::change_by, "", "What the rows are per."),
      VORN_PACKAGE_FACT(MemoryChange, "old.path", &MemoryChange::old_path, "", "The old package."),
      VORN_PACKAGE_FACT(MemoryChange, "old.used_max", &MemoryChange::old_used_max, "", "Its fullest tile's bytes."),
      VORN_PACKAGE_FACT(MemoryChange, "old.max_tile", &MemoryChange::old_max_tile, "", "Its fullest tile."),
      VORN_PACKAGE_FACT(MemoryChange, "new.path", &MemoryChange::new_path, "", "The new package."),
      VORN_PACKAGE_FACT(MemoryChange, "new.used_max", &MemoryChange::new_used_max, "", "Its fullest tile's bytes."),
      VORN_PACKAGE_FACT(MemoryChange, "new.max_tile", &MemoryChange::new_max_tile, "", "Its fullest tile."),
  };
};

template <>
struct ResultFacts<Verification> {
  // missing is the only fact placed after the tables; it passes false for omitted_when_missing
  // just to reach the place argument.
  static constexpr std::tuple facts{
      VORN_PACKAGE_FACT(Verification, "rtol", &Verification::rtol, "", "The relative tolerance.",
                        ColumnDisplay::General),
      VORN_PACKAGE_FACT(Verification, "atol", &Verification::atol, "", "The absolute tolerance.",
                        ColumnDisplay::General),
      VORN_PACKAGE_FACT(Verification, "missing", &Verification::missing, "",
                        "The outputs the reference does not name.", ColumnDisplay::Plain, false,
                        FactPlace::AfterTables),
  };
};

#undef VORN_PACKAGE_FACT

// Every result row, for code that lists them all (the Python module's
// frames, the tests).
using AllResultRows = std::tuple<ComparisonRow, ImbalanceRow, StragglerRow, RunTileRow, RunKeyRow, MemoryLabelRow,
                                 MemoryKindRow, MemoryTileRow, MemoryAddressRow, MemoryDiffRow, WhatIfRow, TensorRow,
                                 VerifyTensorRow, VerifyTileRow, ChangePoint>;

template <class F>
constexpr void for_each_result_row(F&& f) {
  // An immediately invoked lambda expands the index sequence and calls f's templated call operator
  // once per row type, in the tuple's order. f must be callable as f.template operator()<Row>(),
  // for example []<class Row>() {...}, and no row is built: the rows are passed as types only.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f.template operator()<std::tuple_element_t<I, AllResultRows>>(), ...);
  }(std::make_index_sequence<std::tuple_size_v<AllResultRows>>{});
}

}  // namespace vorn_package
