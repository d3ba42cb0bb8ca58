// A report for each of the library's threads that share a pass over it:
// threads reading through one view slow each other down (they share its
// count of the words read), so each worker past the first reads through a
// reader of its own of the same checked bytes, made when it first asks.
#pragma once

#include <optional>
#include <vector>

#include <vorn_package/views.hpp>

namespace cli {

class WorkerReports {
 public:
  WorkerReports(const vorn_package::ProfileReportView& report, unsigned workers) : report_(report), own_(workers) {}

  // The report as worker `worker` reads it (on the worker's own thread).
  const vorn_package::ProfileReportView& operator[](unsigned worker) {
    if (worker == 0) return report_;
    std::optional<vorn_package::ProfileReportView>& own = own_[worker];
    if (!own) {
      auto other = report_.another_reader();
      if (!other) return report_;  // no memory for a reader: share the first
      own.emplace(std::move(*other));
    }
    return *own;
  }

 private:
  const vorn_package::ProfileReportView& report_;
  std::vector<std::optional<vorn_package::ProfileReportView>> own_;
};

}  // namespace cli
