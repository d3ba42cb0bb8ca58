#include "docs.hpp"

#include <stdexcept>
#include <string>

namespace vorn_package::python {
namespace {

struct Doc {
  std::string_view record;
  std::string_view field;  // empty: the record itself
  const char* text;
};

constexpr Doc kDocs[] = {
    {"Segment", "", "A loadable piece of a tile's memory image: data at an address, zero-filled to its memory size."},
    {"Segment", "address", "Tile address of the segment's first byte."},
    {"Segment", "memory_size", "Bytes the segment takes in tile memory; past its data they are zero."},
    {"Segment", "data", "The segment's initial bytes (at most memory_size)."},
    {"Segment", "flags", "Loader flags of the segment."},

    {"TileImage", "", "The memory image of one tile: its segments and the addresses the runtime uses."},
    {"TileImage", "physical_tile", "Number of the tile on the device."},
    {"TileImage", "entry_point", "Tile address where execution starts."},
    {"TileImage", "command_address", "Tile address of the command word."},
    {"TileImage", "diagnostic_address", "Tile address of the diagnostic area."},
    {"TileImage", "segments", "The loadable segments, in file order."},

    {"RegionSlice", "", "A piece of a binding's byte stream placed in one tile's memory."},
    {"RegionSlice", "tile", "Physical tile the piece lies on."},
    {"RegionSlice", "tile_address", "Tile address of the piece's first byte."},
    {"RegionSlice", "file_offset", "Offset of the piece in the binding's byte stream, in bytes."},
    {"RegionSlice", "size", "Length of the piece in bytes."},

    {"Binding", "", "A named tensor (input, output or weight) and where its bytes lie in tile memory."},
    {"Binding", "name", "The tensor's name; unique across inputs, outputs and weights."},
    {"Binding", "dtype", "Element type, e.g. 'f32'."},
    {"Binding", "shape", "Dimensions of the tensor."},
    {"Binding", "slices", "Where the tensor's bytes lie, piece by piece."},

    {"EntryPoint", "", "A named entry point of the program."},
    {"EntryPoint", "name", "Name of the entry point."},
    {"EntryPoint", "command", "Command value that starts it."},
    {"EntryPoint", "external_syncs", "External synchronizations it performs."},

    {"DeviceConfigWrite", "", "A write to a device configuration register before the program runs."},
    {"DeviceConfigWrite", "offset", "Register offset in bytes (a multiple of 4)."},
    {"DeviceConfigWrite", "value", "Value written."},

    {"DebugSymbol", "", "A named address for debuggers."},
    {"DebugSymbol", "name", "Symbol name."},
    {"DebugSymbol", "address", "Tile address of the symbol."},

    {"DebugRegion", "", "A named region of tile memory for debuggers."},
    {"DebugRegion", "physical_tile", "Tile of the region, or WHOLE_DEVICE_TILE for every tile."},
    {"DebugRegion", "address", "Tile address of the region's first byte."},
    {"DebugRegion", "size", "Length of the region in bytes."},
    {"DebugRegion", "name", "Region name."},

    {"HostPage", "", "A page of host memory the device exchanges data through."},
    {"HostPage", "index", "The page's number (its identity, not its position)."},
    {"HostPage", "size", "Length of the page in bytes."},

    {"HostSlice", "", "A piece of a host call's input or output in a host page."},
    {"HostSlice", "page", "Index of the host page."},
    {"HostSlice", "page_offset", "Offset of the piece in the page, in bytes."},
    {"HostSlice", "file_offset", "Offset of the piece in the call's byte stream, in bytes."},
    {"HostSlice", "size", "Length of the piece in bytes."},

    {"HostCall", "", "A call the device makes to the host, with its inputs, outputs and batches."},
    {"HostCall", "name", "Name of the call."},
    {"HostCall", "command", "Command value of the call."},
    {"HostCall", "phases", "Phases of the call."},
    {"HostCall", "inputs", "Pieces the call reads from host pages."},
    {"HostCall", "outputs", "Pieces the call writes to host pages."},
    {"HostCall", "invocations", "How many times the call is made (at least 1)."},
    {"HostCall", "input_batch_ends", "Exclusive ends of the input batches, in pieces."},
    {"HostCall", "output_batch_ends", "Exclusive ends of the output batches, in pieces."},

    {"HostExchange", "", "How the device and the host exchange data: pages, startup protocol and calls."},
    {"HostExchange", "startup_mark", "Value that marks the end of startup."},
    {"HostExchange", "command_page", "Index of the page that holds the command word."},
    {"HostExchange", "command_offset", "Offset of the command word in its page, in bytes."},
    {"HostExchange", "pages", "The host pages."},
    {"HostExchange", "attach_order", "Page indices in the order they are attached."},
    {"HostExchange", "calls", "The host calls."},

    {"ProfileMetadata", "", "A name and value describing a profiled step."},
    {"ProfileMetadata", "name", "Name of the entry."},
    {"ProfileMetadata", "value", "Value of the entry."},

    {"ProfileExchangeActivity", "", "Part of an exchange step: sending, receiving, or waiting for a partner."},
    {"ProfileExchangeActivity", "kind", "What the tile did (ProfileExchangeActivityKind)."},
    {"ProfileExchangeActivity", "start_cycle", "Start, in cycles from the start of its step."},
    {"ProfileExchangeActivity", "end_cycle", "End, in cycles from the start of its step."},

    {"ProfileStep", "", "A step of a tile's profiling plan: what ran between two cycle counters."},
    {"ProfileStep", "local_index", "Position of the step in its tile's plan."},
    {"ProfileStep", "phase", "Phase of the program the step belongs to (not interpreted)."},
    {"ProfileStep", "epoch", "Epoch of the program the step belongs to (not interpreted)."},
    {"ProfileStep", "operation", "Name of the operation."},
    {"ProfileStep", "kind", "What the tile did (ProfileStepKind)."},
    {"ProfileStep", "kernel", "Name of the kernel that ran."},
    {"ProfileStep", "metadata", "Names and values describing the step."},
    {"ProfileStep", "exchange_activities", "Parts of an exchange step."},
    {"ProfileStep", "exchange_event_cycles", "Cycles of the step's exchange events."},

    {"TileProfilePlan", "", "The profiling plan of one tile: the steps its counters delimit."},
    {"TileProfilePlan", "physical_tile", "Number of the tile."},
    {"TileProfilePlan", "steps", "The planned steps, in order."},

    {"CycleSample", "", "A measured step: its planned step and the cycle counters around it."},
    {"CycleSample", "step", "The planned step."},
    {"CycleSample", "start_cycle", "Counter at the step's start, in cycles (32 bits; may wrap)."},
    {"CycleSample", "end_cycle", "Counter at the step's end, in cycles (32 bits; below start_cycle if it wrapped)."},

    {"TileProfile", "", "The measured steps of one tile."},
    {"TileProfile", "physical_tile", "Number of the tile."},
    {"TileProfile", "samples", "The measured steps, in order."},

    {"ProfileReport", "", "The profile of one run: per tile, each planned step with its start and end cycle."},
    {"ProfileReport", "clock_hz", "Frequency of the cycle counters, in Hz."},
    {"ProfileReport", "tiles", "The tiles' measured steps."},
    {"ProfileReport", "schema_version", "Schema version of the report file (1 to 5)."},

    {"Application", "", "An application package for the vorn21 device: everything needed to load and run one program."},
    {"Application", "compiler_version", "Version of the compiler that made the package."},
    {"Application", "tiles", "Memory images of the tiles."},
    {"Application", "inputs", "Input tensors."},
    {"Application", "outputs", "Output tensors; their order is the runtime output's layout."},
    {"Application", "weights", "Weight tensors."},
    {"Application", "host_exchange", "How the device exchanges data with the host."},
    {"Application", "entry_points", "Named entry points."},
    {"Application", "device_config_writes", "Device configuration register writes."},
    {"Application", "profile_tiles", "Profiling plans, one per profiled tile."},
    {"Application", "debug_symbols", "Named addresses for debuggers."},
    {"Application", "debug_regions", "Named memory regions for debuggers."},
};

}  // namespace

const char* record_doc(std::string_view record) { return field_doc(record, ""); }

const char* field_doc(std::string_view record, std::string_view field) {
  for (const Doc& d : kDocs) {
    if (d.record == record && d.field == field) return d.text;
  }
  // A field the table lacks is a mistake of ours, found by the first import.
  throw std::logic_error("vorn_package: no docstring for " + std::string(record) + "." + std::string(field));
}

}  // namespace vorn_package::python
