// The top-level views as Python holds them: the view, and what keeps it and
// its bytes alive.
#pragma once

#include <memory>

#include <vorn_package/views.hpp>

namespace vorn_package::python {

struct PyPackageView {
  std::shared_ptr<const void> owner;  // keeps the source and the view alive
  const PackageView* view;
};

struct PyReportView {
  std::shared_ptr<const void> owner;
  const ProfileReportView* view;
};

}  // namespace vorn_package::python
