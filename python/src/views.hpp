// The top-level views as Python holds them: the view, and what keeps it and
// its bytes alive.
#pragma once

#include <memory>

#include <vorn_package/views.hpp>

#include "buffers.hpp"

namespace vorn_package::python {

struct PyPackageView {
  Owner owner;  // keeps the source and the view alive
  const PackageView* view;
};

struct PyReportView {
  Owner owner;
  const ProfileReportView* view;
};

}  // namespace vorn_package::python
