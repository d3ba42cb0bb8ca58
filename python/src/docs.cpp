#include "docs.hpp"

#include <stdexcept>
#include <string>

#include <vorn_package/fields.hpp>

namespace vorn_package::python {

// The docs are literals, so their views end in a NUL.
const char* record_doc(std::string_view record) {
  const char* found = nullptr;
  for_each_record([&]<class Record>() {
    if (RecordFields<Record>::name == record) found = RecordFields<Record>::doc.data();
  });
  if (found) return found;
  throw std::logic_error("vorn_package: no record " + std::string(record));
}

const char* field_doc(std::string_view record, std::string_view field) {
  const char* found = nullptr;
  for_each_record([&]<class Record>() {
    if (RecordFields<Record>::name != record) return;
    for_each_field<Record>([&](const auto& f) {
      if (f.name == field) found = f.doc.data();
    });
  });
  if (found) return found;
  // A field outside the lists is a mistake of ours, found by the first import.
  throw std::logic_error("vorn_package: no docstring for " + std::string(record) + "." + std::string(field));
}

}  // namespace vorn_package::python
