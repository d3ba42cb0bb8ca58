// The analyses of runs (vorn_package/analysis.hpp) for vorn_package.analysis:
// over a report view, the records, or the columns of a report's frame. The
// results come back as plain columns, which the Python side makes into
// frames; nothing is computed twice.

#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <vorn_package/analysis.hpp>
#include <vorn_package/history.hpp>
#include <vorn_package/memory.hpp>
#include <vorn_package/verify.hpp>

#include "buffers.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "result_rows.hpp"
#include "views.hpp"

namespace vorn_package::python {
namespace {

// Parses a `by` text into an AnalysisKey; when it is unknown, the message lists the name of each
// key in kAnalysisKeys, in table order and comma-separated.
AnalysisKey key_of(const std::string& by) {
  auto key = analysis_key(by);
  if (!key) {
    std::string names;
    // The separator is added only once names is non-empty, so the first name has no leading comma.
    for (AnalysisKey k : kAnalysisKeys) names += std::string(names.empty() ? "" : ", ") + to_string(k);
    throw py::value_error("by must be one of " + names + ", not '" + by + "'");
  }
  return *key;
}

// A KeyValue holds either text or a uint64: text becomes a Python str and anything else an int;
// key_value below is the reverse, where a non-str that cannot be cast to uint64 fails in the
// pybind11 cast.
py::object key_object(const KeyValue& key) {
  if (const auto* text = std::get_if<std::string>(&key)) return py::str(*text);
  return py::int_(std::get<std::uint64_t>(key));
}

KeyValue key_value(const py::handle& key) {
  if (py::isinstance<py::str>(key)) return key.cast<std::string>();
  return key.cast<std::uint64_t>();
}

// The columns of a report's frame, as numpy arrays of the types the frame has
// (converted where they differ) and the categories of its texts.
struct FrameColumns {
  // forcecast lets numpy convert columns of other dtypes, and c_style makes each array contiguous,
  // so the spans from samples() see plain consecutive values.
  py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast> physical_tile, phase, epoch, cycles;
  py::array_t<std::int32_t, py::array::c_style | py::array::forcecast> kind, operation, kernel;
  std::vector<std::string> operation_names, kernel_names;
  // Views into operation_names and kernel_names: the names must not change after samples() or
  // these views dangle.
  std::vector<std::string_view> operations, kernels;

  // The returned spans and views borrow this struct's arrays and strings, so the struct must
  // outlive every use of the result.
  SampleColumns samples() {
    operations.assign(operation_names.begin(), operation_names.end());
    kernels.assign(kernel_names.begin(), kernel_names.end());
    // numpy reports a signed size; it is cast to std::size_t for the span.
    auto span = [](const auto& a) { return std::span(a.data(), static_cast<std::size_t>(a.size())); };
    return {span(physical_tile), span(phase), span(epoch), span(cycles), span(kind), span(operation), span(kernel),
            operations, kernels};
  }
};

// Runs an analysis on whichever source Python gave: a view, the records, or
// a frame's columns; without the GIL.
template <class Analysis>
auto analysed(const py::object& source, Analysis&& analysis) {
  // Since the return type is deduced, the analysis must give the same result type on a view, a
  // ProfileReport and SampleColumns. A view is tried first, then a ProfileReport, and anything
  // else is taken as a dict of columns.
  if (py::isinstance<PyReportView>(source)) {
    const PyReportView& v = source.cast<const PyReportView&>();
    // The view is passed together with its owner.
    return released_view(v.owner, [&] { return analysis(*v.view); });
  }
  if (py::isinstance<ProfileReport>(source)) {
    const ProfileReport& r = source.cast<const ProfileReport&>();
    return released([&] { return analysis(r); });
  }
  // Otherwise the columns of a frame, as a dict (vorn_package/analysis.py).
  const py::dict d = source.cast<py::dict>();
  // The columns are read and converted with the GIL held; c and samples stay on this frame through
  // the released call, because samples only borrows from c.
  FrameColumns c;
  using U32 = decltype(c.physical_tile);
  using I32 = decltype(c.kind);
  // Each column name below must be in the dict; a missing one fails the lookup before any analysis
  // runs.
  c.physical_tile = d["physical_tile"].cast<U32>();
  c.phase = d["phase"].cast<U32>();
  c.epoch = d["epoch"].cast<U32>();
  c.cycles = d["cycles"].cast<U32>();
  c.kind = d["kind"].cast<I32>();
  c.operation = d["operation"].cast<I32>();
  c.kernel = d["kernel"].cast<I32>();
  c.operation_names = d["operations"].cast<std::vector<std::string>>();
  c.kernel_names = d["kernels"].cast<std::vector<std::string>>();
  SampleColumns samples = c.samples();
  return released([&] { return analysis(samples); });
}

// Packs totals as (by text, run_cycles, [(key, cycles, samples, kind_cycles)]), the form that
// totals_from reads back.
py::tuple totals_tuple(const CycleTotals& t) {
  py::list keys;
  for (const KeyCycles& k : t.keys) {
    keys.append(py::make_tuple(key_object(k.key), k.cycles, k.samples, py::tuple(py::cast(k.kind_cycles))));
  }
  return py::make_tuple(to_string(t.by), t.run_cycles, keys);
}

CycleTotals totals_from(const py::tuple& t) {
  CycleTotals totals{.by = key_of(t[0].cast<std::string>()), .run_cycles = t[1].cast<std::uint64_t>()};
  for (py::handle item : t[2].cast<py::list>()) {
    auto row = item.cast<py::tuple>();
    // kind_cycles must have exactly kStepKindCount entries, or the cast to std::array fails.
    totals.keys.push_back(KeyCycles{key_value(row[0]), row[1].cast<std::uint64_t>(), row[2].cast<std::uint64_t>(),
                                    row[3].cast<std::array<std::uint64_t, kStepKindCount>>()});
  }
  return totals;
}

// A run's critical path as it travels between processes: (by, model_cycles,
// barrier_cycles, [(key, critical_cycles)]), or the text of why the run has
// none (it is out of lockstep).
py::object critical_object(const std::expected<CriticalPath, PackageError>& path) {
  // An error that means the run is out of lockstep comes back as a str, its message, for the
  // caller to report; every other error is passed to raise.
  if (!path) {
    if (out_of_lockstep(path.error())) return py::str(path.error().message());
    raise(path.error());
  }
  py::list keys;
  for (const auto& [key, cycles] : path->keys) keys.append(py::make_tuple(key, cycles));
  return py::make_tuple(to_string(path->by), path->model_cycles, path->barrier_cycles, keys);
}

// Reverses critical_object's tuple; unlike totals, the keys of a critical path are read as text
// only.
CriticalPath critical_from(const py::tuple& t) {
  CriticalPath path{.by = key_of(t[0].cast<std::string>()), .model_cycles = t[1].cast<std::uint64_t>(),
                    .barrier_cycles = t[2].cast<std::uint64_t>()};
  for (py::handle item : t[3].cast<py::list>()) {
    auto row = item.cast<py::tuple>();
    path.keys.emplace_back(row[0].cast<std::string>(), row[1].cast<std::uint64_t>());
  }
  return path;
}

// min_runs comes in as a signed number, so a negative or zero value from Python reaches this
// check: min_runs=0 gives "min_runs must be at least 1, not 0". threshold and min_change are not
// checked here.
ChangePointOptions change_options(double threshold, double min_change, long long min_runs) {
  if (min_runs < 1) throw py::value_error("min_runs must be at least 1, not " + std::to_string(min_runs));
  return {.threshold = threshold, .min_change_percent = min_change, .min_runs = static_cast<std::size_t>(min_runs)};
}

// What was asked of a series (its values, the options) is the caller's
// ValueError; the library says which.
template <class T>
T asked_or_raise(std::expected<T, PackageError>&& result) {
  // Only an Invalid error becomes ValueError; any other error, and the value on success, go
  // through value_or_raise.
  if (!result && result.error().kind() == PackageError::Kind::Invalid) throw py::value_error(result.error().message());
  return value_or_raise(std::move(result));
}

// The per-run form (run_cycles, [(key, cycles)]) that _history_run returns and history_run_from
// reads back; the label travels separately.
py::tuple history_run_tuple(const HistoryRun& run) {
  py::list keys;
  for (const auto& [key, cycles] : run.keys) keys.append(py::make_tuple(key_object(key), cycles));
  return py::make_tuple(run.run_cycles, keys);
}

HistoryRun history_run_from(const std::string& label, const py::tuple& t) {
  HistoryRun run{.label = label, .run_cycles = t[0].cast<std::uint64_t>()};
  for (py::handle item : t[1].cast<py::list>()) {
    auto row = item.cast<py::tuple>();
    run.keys.emplace_back(key_value(row[0]), row[1].cast<std::uint64_t>());
  }
  // Sorting here means the order in which the keys came from Python does not matter for what
  // history receives.
  std::sort(run.keys.begin(), run.keys.end());
  return run;
}

}  // namespace

// Publishes the key tables as module tuples and defines the private functions; each function
// parses `by` with key_of before any analysis, so a bad key raises without releasing the GIL.
void bind_analysis(py::module_& m) {
  // The keys, and those that group by text (the rest group by number).
  py::list keys, text_keys;
  // _TEXT_KEYS is the subset of _ANALYSIS_KEYS for which groups_by_text holds, in the same order.
  for (AnalysisKey key : kAnalysisKeys) {
    keys.append(to_string(key));
    if (groups_by_text(key)) text_keys.append(to_string(key));
  }
  m.attr("_ANALYSIS_KEYS") = py::tuple(keys);
  m.attr("_TEXT_KEYS") = py::tuple(text_keys);
  // The other lists of values, from the library's tables of them.
  auto names = [](const auto& values) {
    py::list out;
    for (auto v : values) out.append(to_string(v));
    return py::tuple(out);
  };
  m.attr("_PROJECTION_KEYS") = names(kProjectionKeys);
  m.attr("_MEMORY_KEYS") = names(kMemoryKeys);
  m.attr("_VERIFY_KEYS") = names(kVerifyKeys);
  // Every result's columns: (name, dtype, doc), the frames' own.
  m.attr("_TABLES") = result_tables();
  m.def(
      "_cycle_totals",
      [](const py::object& source, const std::string& by) {
        const AnalysisKey key = key_of(by);
        // The totals are computed without the GIL, then packed into tuples with it held.
        return totals_tuple(analysed(source, [&](const auto& s) { return cycle_totals(s, key); }));
      },
      py::arg("source"), py::arg("by"),
      "(by, run_cycles, [(key, cycles, samples, kind_cycles)]) of a report view, a ProfileReport or a frame's columns.");
  m.def(
      "_critical_path",
      [](const py::object& source, const std::string& by) {
        const AnalysisKey key = key_of(by);
        using Answer = std::expected<CriticalPath, PackageError>;
        // The library's answer is wrapped once more so that its own error, such as being out of
        // lockstep, comes back as a value for critical_object instead of being raised on the way
        // out of analysed.
        Answer path = analysed(source, [&](const auto& s) -> std::expected<Answer, PackageError> {
          return critical_path(s, key);
        });
        return critical_object(path);
      },
      py::arg("source"), py::arg("by"),
      "(by, model_cycles, barrier_cycles, [(key, critical_cycles)]) of a run, or why it has no critical path.");
  m.def(
      "_compare",
      [](const std::vector<py::tuple>& base, const std::vector<py::tuple>& now, std::optional<std::string> base_path,
         std::optional<std::string> new_path, const py::object& base_critical, const py::object& new_critical) {
        // Each side is a list of totals tuples, one per run; they are rebuilt and summed into one
        // CycleTotals, and a failing sum is raised.
        auto side = [](const std::vector<py::tuple>& totals) {
          std::vector<CycleTotals> all;
          for (const py::tuple& t : totals) all.push_back(totals_from(t));
          return value_or_raise(sum(all));
        };
        Comparison c = value_or_raise(compare(side(base), side(now)));
        c.base_path = std::move(base_path);
        c.new_path = std::move(new_path);
        // Each side's critical path, or why it has none (a text), or
        // nothing asked (None).
        if (py::isinstance<py::str>(base_critical) || py::isinstance<py::str>(new_critical)) {
          // base is checked first, so when both sides are texts only the base is named: for base
          // text T the fact reads "the base run is T".
          const bool base_out = py::isinstance<py::str>(base_critical);
          c.critical_path_missing = std::string("the ") + (base_out ? "base" : "new") + " run is " +
                                    (base_out ? base_critical : new_critical).cast<std::string>();
        } else if (!base_critical.is_none() && !new_critical.is_none()) {
          // Critical paths are added only when both sides are tuples; if either is None, the
          // comparison carries no critical path and no missing reason.
          value_or_raise(add_critical_paths(c, critical_from(base_critical.cast<py::tuple>()),
                                            critical_from(new_critical.cast<py::tuple>())));
        }
        py::dict facts = facts_dict(c);
        // The reason is set into the facts only when a side was a text.
        if (c.critical_path_missing) facts["critical_path_missing"] = *c.critical_path_missing;
        return py::make_tuple(rows_dict(std::span<const ComparisonRow>(c.rows)), facts);
      },
      py::arg("base"), py::arg("new"), py::arg("base_path") = py::none(), py::arg("new_path") = py::none(),
      py::arg("base_critical") = py::none(), py::arg("new_critical") = py::none(),
      "The comparison of two sides, each the totals of one or more runs: (rows, facts as the tool's JSON nests them).");
  m.def(
      "_change_points",
      [](const std::vector<double>& values, double threshold, double min_change, long long min_runs,
         const std::vector<std::string>& labels) {
        // Options are checked with the GIL held, before the series is handed over.
        const ChangePointOptions options = change_options(threshold, min_change, min_runs);
        using Answer = std::expected<std::vector<ChangePoint>, PackageError>;
        // A series or options the library calls Invalid reach the caller as ValueError.
        std::vector<ChangePoint> points = asked_or_raise(released([&]() -> std::expected<Answer, PackageError> {
          return change_points(values, options, labels);
        }));
        return rows_dict(std::span<const ChangePoint>(points));
      },
      py::arg("values"), py::arg("threshold"), py::arg("min_change"), py::arg("min_runs"), py::arg("labels"),
      "The change points of a series as columns (key, index, run, before, after, delta_percent, score).");
  m.def(
      "_history_run",
      [](const py::object& source, const std::string& by, bool critical) {
        const AnalysisKey key = key_of(by);
        // A critical history needs a key that groups by text; any other key is refused before the
        // run is read.
        if (critical && !groups_by_text(key)) {
          throw py::value_error("critical: by " + by + "; the critical path is by kernel, operation or kind");
        }
        return history_run_tuple(analysed(source, [&](const auto& s) { return history_run(s, key, critical); }));
      },
      py::arg("source"), py::arg("by"), py::arg("critical"),
      "(run_cycles, [(key, cycles)]) of one run, from one pass over it.");
  m.def(
      "_history",
      [](const std::vector<std::pair<std::string, py::tuple>>& runs, const std::string& by, bool critical,
         double threshold, double min_change, long long min_runs) {
        const AnalysisKey key = key_of(by);
        const ChangePointOptions options = change_options(threshold, min_change, min_runs);
        // Runs keep the order given, each rebuilt from its label and the tuple _history_run
        // returned.
        std::vector<HistoryRun> all;
        for (const auto& [label, t] : runs) all.push_back(history_run_from(label, t));
        using Answer = std::expected<History, PackageError>;
        const History h = asked_or_raise(released([&]() -> std::expected<Answer, PackageError> {
          return history(all, key, critical, options);
        }));
        py::list series;
        for (const HistorySeries& s : h.series) {
          // Each series is copied into a new uint64 numpy array of its own length.
          py::array_t<std::uint64_t> values(static_cast<py::ssize_t>(s.values.size()));
          std::copy(s.values.begin(), s.values.end(), values.mutable_data());
          series.append(py::make_tuple(key_object(s.key), values));
        }
        return py::make_tuple(py::cast(h.runs), series, rows_dict(std::span<const ChangePoint>(h.changes)));
      },
      py::arg("runs"), py::arg("by"), py::arg("critical"), py::arg("threshold"), py::arg("min_change"),
      py::arg("min_runs"), "(labels, [(key, values)], change rows) of runs in order: [(label, _history_run(...))].");
  m.def(
      "_imbalance",
      [](const py::object& source, const std::string& by) {
        const AnalysisKey key = key_of(by);
        // Computed without the GIL; the rows are then turned into columns with it held.
        const std::vector<ImbalanceRow> rows = analysed(source, [&](const auto& s) { return imbalance(s, key); });
        return rows_dict(std::span<const ImbalanceRow>(rows));
      },
      py::arg("source"), py::arg("by"), "The imbalance rows of a report view, a ProfileReport or a frame's columns.");
  m.def(
      "_stragglers",
      [](const py::object& source, const std::string& by) {
        const AnalysisKey key = key_of(by);
        const std::vector<ImbalanceRow> rows = analysed(source, [&](const auto& s) { return imbalance(s, key); });
        // Stragglers come from the imbalance rows of the same pass, and this step runs with the
        // GIL held, outside analysed.
        const std::vector<StragglerRow> late = stragglers(rows);
        return rows_dict(std::span<const StragglerRow>(late));
      },
      py::arg("source"), py::arg("by"), "The stragglers of a report view, a ProfileReport or a frame's columns.");
  m.def(
      "_busy_matrix",
      [](const py::object& source, const std::string& by) {
        const AnalysisKey key = key_of(by);
        // This m is the matrix and hides the module inside the lambda, which captures nothing.
        BusyMatrix m = analysed(source, [&](const auto& s) { return busy_matrix(s, key); });
        py::array_t<std::uint64_t> tiles(static_cast<py::ssize_t>(m.tiles.size()));
        std::copy(m.tiles.begin(), m.tiles.end(), tiles.mutable_data());
        py::list keys;
        for (const KeyValue& k : m.keys) keys.append(key_object(k));
        // The copy fills busy in C order, so m.busy is read tile-major: with 2 tiles and 3 keys,
        // busy[1][0] is m.busy[3].
        py::array_t<std::uint64_t> busy({static_cast<py::ssize_t>(m.tiles.size()), static_cast<py::ssize_t>(m.keys.size())});
        std::copy(m.busy.begin(), m.busy.end(), busy.mutable_data());
        return py::make_tuple(tiles, keys, busy);
      },
      py::arg("source"), py::arg("by"), "Tiles, keys and the tile x key busy cycles of a report's samples.");
  m.def(
      "_whatif",
      [](const py::object& source, const std::string& by, const std::vector<std::pair<std::string, double>>& asked) {
        const AnalysisKey key = key_of(by);
        std::vector<Faster> faster;
        // Each (name, percent) pair becomes one Faster, in the order given.
        for (const auto& [name, percent] : asked) faster.push_back({name, percent});
        // The answer travels out whole, so that a refusal of what was asked
        // is the caller's ValueError and a refusal of the run PackageError.
        using Answer = std::expected<WhatIf, PackageError>;
        Answer answer = analysed(source, [&](const auto& s) -> std::expected<Answer, PackageError> {
          return whatif(s, key, faster);
        });
        // Only a refusal of the question asked becomes ValueError; any other error, or the value,
        // goes through value_or_raise.
        if (!answer && refused_question(answer.error())) throw py::value_error(answer.error().message());
        const WhatIf w = value_or_raise(std::move(answer));
        // Only the summary is taken from the facts; the rows go out as columns.
        return py::make_tuple(facts_dict(w)["summary"], rows_dict(std::span<const WhatIfRow>(w.rows)));
      },
      py::arg("source"), py::arg("by"), py::arg("faster"),
      "(summary, rows) of what to speed up first, of a report view, a ProfileReport or a frame's columns.");
}

}  // namespace vorn_package::python
