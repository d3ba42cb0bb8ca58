// The docstrings of what only a view or a record computes. The records' and
// their fields' own come from their field lists (<vorn_package/fields.hpp>),
// shared by a record and its view, which read the same fields.
#pragma once

namespace vorn_package::python {

// The schema version a report view reads from its file.
inline constexpr const char* kReportSchemaVersionDoc = "Schema version of the report file (1 to 5).";

// The cycles of a sample, on the record and the view alike.
inline constexpr const char* kSampleCyclesDoc =
    "Cycles of the step: end_cycle - start_cycle modulo 2^32, in cycles (a counter that wrapped counts right).";

}  // namespace vorn_package::python
