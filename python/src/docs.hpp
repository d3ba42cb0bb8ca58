// What the records, their views and their fields are, for the docstrings of
// the classes and properties: the records' field lists give one text per
// record and per field, shared by a record and its view (which read the same
// field); the values only a view or a record computes are documented here.
#pragma once

#include <string_view>

namespace vorn_package::python {

// The docstring of a record's class ("Segment"); a view's class adds that it
// reads in place.
const char* record_doc(std::string_view record);
// The docstring of a field ("Segment", "address"): what it is, in which unit.
const char* field_doc(std::string_view record, std::string_view field);

// The schema version a report view reads from its file.
inline constexpr const char* kReportSchemaVersionDoc = "Schema version of the report file (1 to 5).";

// The cycles of a sample, on the record and the view alike.
inline constexpr const char* kSampleCyclesDoc =
    "Cycles of the step: end_cycle - start_cycle modulo 2^32, in cycles (a counter that wrapped counts right).";

}  // namespace vorn_package::python
