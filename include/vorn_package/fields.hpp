// Each record's fields, listed once: the field's name, the record's member,
// the view's accessor that reads the same field in place, and one line saying
// what it is and in which unit. The text form of the records, the Python
// records and views with their docstrings, and the tool's JSON are made from
// these lists, so a field added to a record is added here and nowhere else
// outside the schema and the two walks (whose order fixes the bytes, and
// which the tests hold to these lists).
#pragma once

#include <string_view>
#include <tuple>
#include <utility>

#include <vorn_package/records.hpp>
#include <vorn_package/views.hpp>

namespace vorn_package {

// How a number is shown to people: addresses, offsets and register values
// in hex, as `inspect` shows them; everything else as it is.
enum class FieldDisplay { Plain, Hex };

// Describes one field. Both pointers are template arguments, so every field has its own type and a
// generic caller can read it from the type alone, as in `(view.*F::accessor)()`. Only name, doc
// and display are stored, and the two macros below fill them. For example,
// VORN_PACKAGE_FIELD(Segment, SegmentView, data, "...") expands to RecordField<&Segment::data,
// &SegmentView::data>{"data", "..."}.
template <auto Member, auto Accessor>
struct RecordField {
  // This comes from the macros' stringizing of the member token, so it always matches the C++
  // spelling of both the member and the accessor.
  std::string_view name;
  std::string_view doc;
  // Plain unless the field is listed with VORN_PACKAGE_HEX_FIELD, which passes Hex as the third
  // initialiser.
  FieldDisplay display = FieldDisplay::Plain;
  // These are static constexpr, so they are reachable as F::member and F::accessor once a caller
  // has deduced the field's type F. An instance does not need to be passed around for them.
  static constexpr auto member = Member;
  static constexpr auto accessor = Accessor;
};

// Specialised for every record: `View`, the record's `name` and `doc`, its
// `fields` in the record's declaration order, and for a record that has a
// view, `short_form`: the fields a view's short repr shows (their names,
// space-separated).
template <class Record>
struct RecordFields;

// Calls f(field) for each field of Record, in order.
template <class Record, class F>
constexpr void for_each_field(F&& f) {
  // std::apply unpacks the specialisation's `fields` tuple, and the comma fold calls f on each
  // element from left to right, so the calls follow the order written in `fields`. The elements
  // have different RecordField types, so f must be generic (an auto or template lambda). A Record
  // with no specialisation fails to compile here, because the primary RecordFields is only
  // declared.
  std::apply([&](const auto&... field) { (f(field), ...); }, RecordFields<Record>::fields);
}

// One token plays three roles: `&Record::name` (the data member), `&View::name` (the accessor) and
// `#name` (the string). A field whose record member and view accessor are spelled differently
// cannot use this macro. Both macros are undefined after the last specialisation, so they do not
// leak to files that include this header.
#define VORN_PACKAGE_FIELD(Record, View, name, doc) RecordField<&Record::name, &View::name>{#name, doc}
// This is the same expansion as VORN_PACKAGE_FIELD, plus FieldDisplay::Hex, used for the
// addresses, offsets and register values listed below.
#define VORN_PACKAGE_HEX_FIELD(Record, View, name, doc) \
  RecordField<&Record::name, &View::name>{#name, doc, FieldDisplay::Hex}

template <>
struct RecordFields<Segment> {
  using View = SegmentView;
  static constexpr std::string_view name = "Segment";
  // The short repr names three of the four fields and leaves `flags` out. The names are
  // space-separated and are not checked here against `fields`.
  static constexpr std::string_view short_form = "address memory_size data";
  static constexpr std::string_view doc =
      "A loadable piece of a tile's memory image: data at an address, zero-filled to its memory size.";
  // Class template argument deduction gives the tuple its element types: four distinct RecordField
  // types. Adding a field therefore means adding a line here, with no type list to maintain by
  // hand.
  static constexpr std::tuple fields{
      VORN_PACKAGE_HEX_FIELD(Segment, SegmentView, address, "Tile address of the segment's first byte."),
      VORN_PACKAGE_FIELD(Segment, SegmentView, memory_size,
                         "Bytes the segment takes in tile memory; past its data they are zero."),
      VORN_PACKAGE_FIELD(Segment, SegmentView, data, "The segment's initial bytes (at most memory_size)."),
      VORN_PACKAGE_FIELD(Segment, SegmentView, flags, "Loader flags of the segment."),
  };
};

// Three of the five fields are addresses and are shown in hex. `segments` is a nested list whose
// elements are Segment records, which are described by the specialisation above.
template <>
struct RecordFields<TileImage> {
  using View = TileView;
  static constexpr std::string_view name = "TileImage";
  static constexpr std::string_view short_form = "physical_tile segments";
  static constexpr std::string_view doc =
      "The memory image of one tile: its segments and the addresses the runtime uses.";
  // The field order follows the record's declaration order, as RecordFields requires.
  // for_each_field visits physical_tile first and segments last.
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(TileImage, TileView, physical_tile, "Number of the tile on the device."),
      VORN_PACKAGE_HEX_FIELD(TileImage, TileView, entry_point, "Tile address where execution starts."),
      VORN_PACKAGE_HEX_FIELD(TileImage, TileView, command_address, "Tile address of the command word."),
      VORN_PACKAGE_HEX_FIELD(TileImage, TileView, diagnostic_address, "Tile address of the diagnostic area."),
      VORN_PACKAGE_FIELD(TileImage, TileView, segments, "The loadable segments, in file order."),
  };
};

// Only tile_address is marked Hex. file_offset and size are shown as plain numbers.
template <>
struct RecordFields<RegionSlice> {
  using View = RegionSliceView;
  static constexpr std::string_view name = "RegionSlice";
  static constexpr std::string_view short_form = "tile tile_address file_offset size";
  static constexpr std::string_view doc = "A piece of a binding's byte stream placed in one tile's memory.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(RegionSlice, RegionSliceView, tile, "Physical tile the piece lies on."),
      VORN_PACKAGE_HEX_FIELD(RegionSlice, RegionSliceView, tile_address, "Tile address of the piece's first byte."),
      VORN_PACKAGE_FIELD(RegionSlice, RegionSliceView, file_offset,
                         "Offset of the piece in the binding's byte stream, in bytes."),
      VORN_PACKAGE_FIELD(RegionSlice, RegionSliceView, size, "Length of the piece in bytes."),
  };
};

// The short repr leaves out `shape`, while `fields` still lists it in declaration order between
// dtype and slices.
template <>
struct RecordFields<Binding> {
  using View = BindingView;
  static constexpr std::string_view name = "Binding";
  static constexpr std::string_view short_form = "name dtype slices";
  static constexpr std::string_view doc =
      "A named tensor (input, output or weight) and where its bytes lie in tile memory.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(Binding, BindingView, name, "The tensor's name; unique across inputs, outputs and weights."),
      VORN_PACKAGE_FIELD(Binding, BindingView, dtype, "Element type, e.g. 'f32'."),
      VORN_PACKAGE_FIELD(Binding, BindingView, shape, "Dimensions of the tensor."),
      VORN_PACKAGE_FIELD(Binding, BindingView, slices, "Where the tensor's bytes lie, piece by piece."),
  };
};

// `external_syncs` appears only in `fields`. The short repr shows just name and command.
template <>
struct RecordFields<EntryPoint> {
  using View = EntryPointView;
  static constexpr std::string_view name = "EntryPoint";
  static constexpr std::string_view short_form = "name command";
  static constexpr std::string_view doc = "A named entry point of the program.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(EntryPoint, EntryPointView, name, "Name of the entry point."),
      VORN_PACKAGE_FIELD(EntryPoint, EntryPointView, command, "Command value that starts it."),
      VORN_PACKAGE_FIELD(EntryPoint, EntryPointView, external_syncs, "External synchronizations it performs."),
  };
};

// Both fields are in hex. Per the doc strings, the offset is a byte offset into the registers and
// is a multiple of 4.
template <>
struct RecordFields<DeviceConfigWrite> {
  using View = DeviceConfigWriteView;
  static constexpr std::string_view name = "DeviceConfigWrite";
  static constexpr std::string_view short_form = "offset value";
  static constexpr std::string_view doc = "A write to a device configuration register before the program runs.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_HEX_FIELD(DeviceConfigWrite, DeviceConfigWriteView, offset,
                         "Register offset in bytes (a multiple of 4)."),
      VORN_PACKAGE_HEX_FIELD(DeviceConfigWrite, DeviceConfigWriteView, value, "Value written."),
  };
};

// This is the smallest of the lists, with two fields. The address is in hex, the name is plain
// text.
template <>
struct RecordFields<DebugSymbol> {
  using View = DebugSymbolView;
  static constexpr std::string_view name = "DebugSymbol";
  static constexpr std::string_view short_form = "name address";
  static constexpr std::string_view doc = "A named address for debuggers.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(DebugSymbol, DebugSymbolView, name, "Symbol name."),
      VORN_PACKAGE_HEX_FIELD(DebugSymbol, DebugSymbolView, address, "Tile address of the symbol."),
  };
};

// `name` is the last entry in `fields` but the first in short_form. The short repr's order is
// independent of the declaration order that `fields` keeps.
template <>
struct RecordFields<DebugRegion> {
  using View = DebugRegionView;
  static constexpr std::string_view name = "DebugRegion";
  static constexpr std::string_view short_form = "name physical_tile address size";
  static constexpr std::string_view doc = "A named region of tile memory for debuggers.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(DebugRegion, DebugRegionView, physical_tile,
                         "Tile of the region, or WHOLE_DEVICE_TILE for every tile."),
      VORN_PACKAGE_HEX_FIELD(DebugRegion, DebugRegionView, address, "Tile address of the region's first byte."),
      VORN_PACKAGE_FIELD(DebugRegion, DebugRegionView, size, "Length of the region in bytes."),
      VORN_PACKAGE_FIELD(DebugRegion, DebugRegionView, name, "Region name."),
  };
};

// `index` identifies a page and is not its position in a list. HostSlice::page and
// HostExchange::command_page refer to pages by this number.
template <>
struct RecordFields<HostPage> {
  using View = HostPageView;
  static constexpr std::string_view name = "HostPage";
  static constexpr std::string_view short_form = "index size";
  static constexpr std::string_view doc = "A page of host memory the device exchanges data through.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(HostPage, HostPageView, index, "The page's number (its identity, not its position)."),
      VORN_PACKAGE_FIELD(HostPage, HostPageView, size, "Length of the page in bytes."),
  };
};

// `file_offset` is in `fields` but not in short_form, so the short repr shows where a piece lies
// in its page but not where it lies in the call's stream.
template <>
struct RecordFields<HostSlice> {
  using View = HostSliceView;
  static constexpr std::string_view name = "HostSlice";
  static constexpr std::string_view short_form = "page page_offset size";
  static constexpr std::string_view doc = "A piece of a host call's input or output in a host page.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(HostSlice, HostSliceView, page, "Index of the host page."),
      VORN_PACKAGE_FIELD(HostSlice, HostSliceView, page_offset, "Offset of the piece in the page, in bytes."),
      VORN_PACKAGE_FIELD(HostSlice, HostSliceView, file_offset,
                         "Offset of the piece in the call's byte stream, in bytes."),
      VORN_PACKAGE_FIELD(HostSlice, HostSliceView, size, "Length of the piece in bytes."),
  };
};

// This has the most fields of any record here: eight. The two batch-end lists hold exclusive ends
// counted in pieces of `inputs` and `outputs`. For example, input_batch_ends {2, 5} would make
// pieces 0–1 the first batch and pieces 2–4 the second.
template <>
struct RecordFields<HostCall> {
  using View = HostCallView;
  static constexpr std::string_view name = "HostCall";
  static constexpr std::string_view short_form = "name inputs outputs";
  static constexpr std::string_view doc =
      "A call the device makes to the host, with its inputs, outputs and batches.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(HostCall, HostCallView, name, "Name of the call."),
      VORN_PACKAGE_FIELD(HostCall, HostCallView, command, "Command value of the call."),
      VORN_PACKAGE_FIELD(HostCall, HostCallView, phases, "Phases of the call."),
      VORN_PACKAGE_FIELD(HostCall, HostCallView, inputs, "Pieces the call reads from host pages."),
      VORN_PACKAGE_FIELD(HostCall, HostCallView, outputs, "Pieces the call writes to host pages."),
      VORN_PACKAGE_FIELD(HostCall, HostCallView, invocations, "How many times the call is made (at least 1)."),
      VORN_PACKAGE_FIELD(HostCall, HostCallView, input_batch_ends, "Exclusive ends of the input batches, in pieces."),
      VORN_PACKAGE_FIELD(HostCall, HostCallView, output_batch_ends,
                         "Exclusive ends of the output batches, in pieces."),
  };
};

// command_page and command_offset together locate the command word: the page by its index, then a
// byte offset shown in hex. attach_order lists page indices, not positions.
template <>
struct RecordFields<HostExchange> {
  using View = HostExchangeView;
  static constexpr std::string_view name = "HostExchange";
  static constexpr std::string_view short_form = "pages calls";
  static constexpr std::string_view doc =
      "How the device and the host exchange data: pages, startup protocol and calls.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(HostExchange, HostExchangeView, startup_mark, "Value that marks the end of startup."),
      VORN_PACKAGE_FIELD(HostExchange, HostExchangeView, command_page, "Index of the page that holds the command word."),
      VORN_PACKAGE_HEX_FIELD(HostExchange, HostExchangeView, command_offset,
                         "Offset of the command word in its page, in bytes."),
      VORN_PACKAGE_FIELD(HostExchange, HostExchangeView, pages, "The host pages."),
      VORN_PACKAGE_FIELD(HostExchange, HostExchangeView, attach_order, "Page indices in the order they are attached."),
      VORN_PACKAGE_FIELD(HostExchange, HostExchangeView, calls, "The host calls."),
  };
};

// A plain name and value pair attached to a ProfileStep through its `metadata` field.
template <>
struct RecordFields<ProfileMetadata> {
  using View = ProfileMetadataView;
  static constexpr std::string_view name = "ProfileMetadata";
  static constexpr std::string_view short_form = "name value";
  static constexpr std::string_view doc = "A name and value describing a profiled step.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(ProfileMetadata, ProfileMetadataView, name, "Name of the entry."),
      VORN_PACKAGE_FIELD(ProfileMetadata, ProfileMetadataView, value, "Value of the entry."),
  };
};

// Both cycles are relative to the start of the enclosing step, not absolute counter values like
// CycleSample's.
template <>
struct RecordFields<ProfileExchangeActivity> {
  using View = ProfileExchangeActivityView;
  static constexpr std::string_view name = "ProfileExchangeActivity";
  static constexpr std::string_view short_form = "kind start_cycle end_cycle";
  static constexpr std::string_view doc = "Part of an exchange step: sending, receiving, or waiting for a partner.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(ProfileExchangeActivity, ProfileExchangeActivityView, kind,
                         "What the tile did (ProfileExchangeActivityKind)."),
      VORN_PACKAGE_FIELD(ProfileExchangeActivity, ProfileExchangeActivityView, start_cycle,
                         "Start, in cycles from the start of its step."),
      VORN_PACKAGE_FIELD(ProfileExchangeActivity, ProfileExchangeActivityView, end_cycle,
                         "End, in cycles from the start of its step."),
  };
};

// `phase` and `epoch` are carried as they are. The analysis module uses them only as keys to group
// by.
template <>
struct RecordFields<ProfileStep> {
  using View = ProfileStepView;
  static constexpr std::string_view name = "ProfileStep";
  static constexpr std::string_view short_form = "local_index operation kind kernel";
  static constexpr std::string_view doc =
      "A step of a tile's profiling plan: what ran between two cycle counters.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(ProfileStep, ProfileStepView, local_index, "Position of the step in its tile's plan."),
      VORN_PACKAGE_FIELD(ProfileStep, ProfileStepView, phase,
                         "Phase of the program the step belongs to (not interpreted)."),
      VORN_PACKAGE_FIELD(ProfileStep, ProfileStepView, epoch,
                         "Epoch of the program the step belongs to (not interpreted)."),
      VORN_PACKAGE_FIELD(ProfileStep, ProfileStepView, operation, "Name of the operation."),
      VORN_PACKAGE_FIELD(ProfileStep, ProfileStepView, kind, "What the tile did (ProfileStepKind)."),
      VORN_PACKAGE_FIELD(ProfileStep, ProfileStepView, kernel, "Name of the kernel that ran."),
      VORN_PACKAGE_FIELD(ProfileStep, ProfileStepView, metadata, "Names and values describing the step."),
      VORN_PACKAGE_FIELD(ProfileStep, ProfileStepView, exchange_activities, "Parts of an exchange step."),
      VORN_PACKAGE_FIELD(ProfileStep, ProfileStepView, exchange_event_cycles,
                         "Cycles of the step's exchange events."),
  };
};

// This is the plan counterpart of TileProfile: it holds steps, where TileProfile holds measured
// samples.
template <>
struct RecordFields<TileProfilePlan> {
  using View = TileProfilePlanView;
  static constexpr std::string_view name = "TileProfilePlan";
  static constexpr std::string_view short_form = "physical_tile steps";
  static constexpr std::string_view doc = "The profiling plan of one tile: the steps its counters delimit.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(TileProfilePlan, TileProfilePlanView, physical_tile, "Number of the tile."),
      VORN_PACKAGE_FIELD(TileProfilePlan, TileProfilePlanView, steps, "The planned steps, in order."),
  };
};

// `step` is first in `fields` but last in short_form. The two 32-bit counters may wrap, so
// end_cycle can be below start_cycle. The analysis takes cycles as end − start modulo 2^32.
template <>
struct RecordFields<CycleSample> {
  using View = CycleSampleView;
  static constexpr std::string_view name = "CycleSample";
  static constexpr std::string_view short_form = "start_cycle end_cycle step";
  static constexpr std::string_view doc = "A measured step: its planned step and the cycle counters around it.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(CycleSample, CycleSampleView, step, "The planned step."),
      VORN_PACKAGE_FIELD(CycleSample, CycleSampleView, start_cycle,
                         "Counter at the step's start, in cycles (32 bits; may wrap)."),
      VORN_PACKAGE_FIELD(CycleSample, CycleSampleView, end_cycle,
                         "Counter at the step's end, in cycles (32 bits; below start_cycle if it wrapped)."),
  };
};

// This has the same two-field shape as TileProfilePlan, with `samples` in place of `steps`.
template <>
struct RecordFields<TileProfile> {
  using View = TileProfileView;
  static constexpr std::string_view name = "TileProfile";
  static constexpr std::string_view short_form = "physical_tile samples";
  static constexpr std::string_view doc = "The measured steps of one tile.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(TileProfile, TileProfileView, physical_tile, "Number of the tile."),
      VORN_PACKAGE_FIELD(TileProfile, TileProfileView, samples, "The measured steps, in order."),
  };
};

// Unlike the records above it, this specialisation declares no short_form.
template <>
struct RecordFields<ProfileReport> {
  using View = ProfileReportView;
  static constexpr std::string_view name = "ProfileReport";
  static constexpr std::string_view doc =
      "The profile of one run: per tile, each planned step with its start and end cycle.";
  // clock_hz converts cycles to time. The run summary reports time only for a run that has a
  // clock.
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(ProfileReport, ProfileReportView, clock_hz, "Frequency of the cycle counters, in Hz."),
      VORN_PACKAGE_FIELD(ProfileReport, ProfileReportView, tiles, "The tiles' measured steps."),
  };
};

// The view type is PackageView, not a name derived from the record. Generic code should take it
// from RecordFields<Application>::View. Like ProfileReport, this record has no short_form.
template <>
struct RecordFields<Application> {
  using View = PackageView;
  static constexpr std::string_view name = "Application";
  static constexpr std::string_view doc =
      "An application package for the vorn21 device: everything needed to load and run one program.";
  static constexpr std::tuple fields{
      VORN_PACKAGE_FIELD(Application, PackageView, compiler_version, "Version of the compiler that made the package."),
      VORN_PACKAGE_FIELD(Application, PackageView, tiles, "Memory images of the tiles."),
      VORN_PACKAGE_FIELD(Application, PackageView, inputs, "Input tensors."),
      VORN_PACKAGE_FIELD(Application, PackageView, outputs,
                         "Output tensors; their order is the runtime output's layout."),
      VORN_PACKAGE_FIELD(Application, PackageView, weights, "Weight tensors."),
      VORN_PACKAGE_FIELD(Application, PackageView, host_exchange, "How the device exchanges data with the host."),
      VORN_PACKAGE_FIELD(Application, PackageView, entry_points, "Named entry points."),
      VORN_PACKAGE_FIELD(Application, PackageView, device_config_writes, "Device configuration register writes."),
      VORN_PACKAGE_FIELD(Application, PackageView, profile_tiles, "Profiling plans, one per profiled tile."),
      VORN_PACKAGE_FIELD(Application, PackageView, debug_symbols, "Named addresses for debuggers."),
      VORN_PACKAGE_FIELD(Application, PackageView, debug_regions, "Named memory regions for debuggers."),
  };
};

#undef VORN_PACKAGE_FIELD
#undef VORN_PACKAGE_HEX_FIELD

// Every record, the package's first, then the report's.
using AllRecords = std::tuple<Segment, TileImage, RegionSlice, Binding, EntryPoint, DeviceConfigWrite, DebugSymbol,
                              DebugRegion, HostPage, HostSlice, HostCall, HostExchange, Application, ProfileMetadata,
                              ProfileExchangeActivity, ProfileStep, TileProfilePlan, CycleSample, TileProfile,
                              ProfileReport>;

// Calls f.template operator()<Record>() for each record of AllRecords.
template <class F>
constexpr void for_each_record(F&& f) {
  // An immediately invoked template lambda. make_index_sequence produces 0..N−1 for the 20 records
  // in AllRecords, and the fold calls f's templated call operator once per record, in tuple order,
  // with no arguments. So f must be a functor with a template operator() that takes nothing, such
  // as []<class R>() { ... }.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f.template operator()<std::tuple_element_t<I, AllRecords>>(), ...);
  }(std::make_index_sequence<std::tuple_size_v<AllRecords>>{});
}

}  // namespace vorn_package
