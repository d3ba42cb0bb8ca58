// Comparison of two runs: per key, the cycles in both and how they changed;
// and the run's length, its longest tile, in both.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "analysis/key_codes.hpp"
#include "analysis/samples.hpp"
#include "base/guard.hpp"
#include "base/parallel.hpp"
#include "codec/worker_lists.hpp"

namespace vorn_package {
namespace {

// Differences of two 64-bit unsigned counts are taken in 128 bits. For example, 0 minus UINT64_MAX
// is -(2^64 - 1), which no 64-bit type can hold.
__extension__ typedef __int128 i128;

// Clamps a 128-bit difference into int64. For example, -(2^64 - 1) becomes INT64_MIN, and anything
// above INT64_MAX becomes INT64_MAX.
std::int64_t saturated(i128 v) {
  return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : static_cast<std::int64_t>(v);
}

// A change from a zero base has no percentage, so it yields nullopt. Otherwise, base 200 and delta
// +50 give 25.0, and base 200 and delta -200 give -100.0.
std::optional<double> percent(std::uint64_t base, i128 delta) {
  if (base == 0) return std::nullopt;
  return 100.0 * static_cast<double>(delta) / static_cast<double>(base);
}

// One key's totals while the samples are read.
struct Running {
  std::uint64_t cycles = 0;
  std::uint64_t samples = 0;
  // Cycles per step kind, indexed by the kind's numeric value.
  std::array<std::uint64_t, kStepKindCount> kind_cycles{};
};
// Joins one key's totals into another's. Used both when joining workers and when several category
// codes share one text.
void add_into(Running& into, const Running& r) {
  into.cycles += r.cycles;
  into.samples += r.samples;
  for (std::size_t kind = 0; kind < kStepKindCount; ++kind) into.kind_cycles[kind] += r.kind_cycles[kind];
}

// One key's totals while the samples are read, by the key's code.
template <class K>
class PerKey {
 public:
  // KeyCodes gives each new key the next code, starting at 0, so a new key's code is at most the
  // current size and the vector grows by one entry. The returned reference is only good until the
  // next new key.
  Running& operator[](K key) {
    const std::uint32_t code = codes_(key);
    if (code >= totals_.size()) totals_.resize(code + 1);
    return totals_[code];
  }

  template <class F>
  void each(F&& f) const {
    // The keys list is in code order from 0, so entry `code` of it is the key whose totals are
    // totals_[code].
    for (std::size_t code = 0; code < totals_.size(); ++code) f(codes_.keys()[code], totals_[code]);
  }

  // Codes follow first-seen order, so the keys are sorted here. Each key has one code, so there
  // are no duplicates. The comparison and the sum below rely on this key order.
  std::vector<KeyCycles> in_key_order() const {
    std::vector<std::pair<K, const Running*>> sorted;
    sorted.reserve(totals_.size());
    each([&](K key, const Running& r) { sorted.emplace_back(key, &r); });
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<KeyCycles> out;
    out.reserve(sorted.size());
    for (const auto& [key, r] : sorted) {
      out.push_back(KeyCycles{detail::key_value(key), r->cycles, r->samples, r->kind_cycles});
    }
    return out;
  }

 private:
  detail::KeyCodes<K> codes_;
  // Indexed by the key's code.
  std::vector<Running> totals_;
};

// Every key's totals while the samples are read: one per worker, joined.
class Totals {
 public:
  // One PerKey per requested key, in the same order: alternative 0 for a text key, alternative 1
  // for a number key. `by` is only viewed, so the caller's keys must outlive this object.
  explicit Totals(std::span<const AnalysisKey> by) : by_(by) {
    per_key_.reserve(by.size());
    for (AnalysisKey key : by) {
      if (groups_by_text(key)) {
        per_key_.emplace_back(std::in_place_index<0>);
      } else {
        per_key_.emplace_back(std::in_place_index<1>);
      }
    }
  }

  // A tile's samples, which come together: its sum is looked up once.
  template <class Samples>
  void add_tile(std::uint32_t tile, const Samples& samples) {
    // The tile's entry is looked up once per call. The reference stays valid because nothing else
    // inserts into per_tile_ while the samples are read.
    std::uint64_t& tile_cycles = per_tile_[tile];
    // `samples` is called once, with a visitor that it applies to every sample of the tile.
    samples([&](const auto& step, std::uint32_t cycles) {
      tile_cycles += cycles;
      const auto kind = static_cast<std::size_t>(step.kind());
      // Each sample counts once toward every requested key.
      for (std::size_t i = 0; i < by_.size(); ++i) {
        std::visit(
            [&]<class K>(PerKey<K>& keys) {
              Running& r = keys[detail::key_of<K>(by_[i], step, tile)];
              r.cycles += cycles;
              ++r.samples;
              r.kind_cycles[kind] += cycles;
            },
            per_key_[i]);
      }
    });
  }

  // Sums are the same in any order of joining.
  void join(Totals&& other) {
    // A tile summed by both workers ends with the sum of its parts.
    for (const auto& [tile, cycles] : other.per_tile_) per_tile_[tile] += cycles;
    for (std::size_t i = 0; i < by_.size(); ++i) {
      std::visit(
          [&]<class K>(PerKey<K>& into) {
            // Both objects were built from the same keys, so other's variant at index i holds the
            // same alternative as this one's.
            std::get<PerKey<K>>(other.per_key_[i]).each([&](K key, const Running& r) { add_into(into[key], r); });
          },
          per_key_[i]);
    }
  }

  std::vector<CycleTotals> result() const {
    std::uint64_t run_cycles = 0;
    // The run's length is its busiest tile's total. For example, tile 0 with 300 and tile 1 with
    // 500 give 500.
    for (const auto& [tile, cycles] : per_tile_) run_cycles = std::max(run_cycles, cycles);
    std::vector<CycleTotals> out;
    out.reserve(by_.size());
    for (std::size_t i = 0; i < by_.size(); ++i) {
      // Every key gets the same run length.
      out.push_back(CycleTotals{by_[i], run_cycles, std::visit([](const auto& keys) { return keys.in_key_order(); },
                                                               per_key_[i])});
    }
    return out;
  }

 private:
  std::span<const AnalysisKey> by_;
  std::vector<std::variant<PerKey<std::string_view>, PerKey<std::uint64_t>>> per_key_;
  absl::flat_hash_map<std::uint32_t, std::uint64_t> per_tile_;
};

// Every key's totals from one pass over the samples, the tiles shared
// among the library's threads.
std::vector<CycleTotals> totals_of(const ProfileReportView& report, std::span<const AnalysisKey> by) {
  const std::size_t n = report.tiles().size();
  std::vector<Totals> workers;
  // One Totals per worker. Each worker adds only into its own, so the summing needs no locking.
  for (unsigned w = detail::workers_for(n); w > 0; --w) workers.emplace_back(by);
  auto tiles = detail::report_tiles(report, static_cast<unsigned>(workers.size()));
  // run_chunks hands each worker ranges of tile indexes, together with that worker's index.
  detail::run_chunks("summing the samples", n, [&](std::size_t begin, std::size_t end, unsigned worker) {
    for (std::size_t i = begin; i < end; ++i) {
      const TileProfileView tile = tiles.at(worker, i);
      workers[worker].add_tile(tile.physical_tile(), [&](auto&& f) {
        for (CycleSampleView s : tile.samples()) f(s.step(), s.cycles());
      });
    }
  });
  // Joined on this thread after all workers are done. The result's key order comes from sorting,
  // not from the join order.
  for (std::size_t w = 1; w < workers.size(); ++w) workers[0].join(std::move(workers[w]));
  return workers[0].result();
}

// Single-threaded: one Totals reads every tile of the report in turn.
std::vector<CycleTotals> totals_of(const ProfileReport& report, std::span<const AnalysisKey> by) {
  Totals totals(by);
  for (const TileProfile& tile : report.tiles) {
    totals.add_tile(tile.physical_tile, [&](auto&& f) {
      for (const CycleSample& s : tile.samples) f(detail::StepRecord{s.step}, s.cycles());
    });
  }
  return totals.result();
}

// A text key's column: each row's category code, and each code's text.
struct TextColumn {
  // The row's index into `texts`.
  std::span<const std::int32_t> codes;
  std::span<const std::string_view> texts;
};

// Only called for text keys. Any key other than Kernel or Operation reads the step-kind column,
// whose codes index the step kind names.
TextColumn text_column(const SampleColumns& c, AnalysisKey key) {
  switch (key) {
    case AnalysisKey::Kernel: return {c.kernel, c.kernels};
    case AnalysisKey::Operation: return {c.operation, c.operations};
    default: return {c.kind, kStepKindNames};
  }
}

// The same over columns, one key at a time: a text key is summed per
// category code first and each category then joins its text's totals (two
// categories may hold one text), so no text is hashed per row; a number key
// looks up its totals only when it changes from the row before.
std::vector<CycleTotals> totals_of(const SampleColumns& c, std::span<const AnalysisKey> by) {
  const std::size_t rows = c.cycles.size();
  std::uint64_t run_cycles = 0;
  {
    absl::flat_hash_map<std::uint32_t, std::uint64_t> per_tile;
    // A tile's rows usually lie together, so its sum is looked up once per stretch of rows. A tile
    // that reappears later adds into the same entry.
    for (std::size_t i = 0; i < rows;) {
      const std::uint32_t tile = c.physical_tile[i];
      std::uint64_t& sum = per_tile[tile];
      for (; i < rows && c.physical_tile[i] == tile; ++i) sum += c.cycles[i];
    }
    for (const auto& [tile, cycles] : per_tile) run_cycles = std::max(run_cycles, cycles);
  }
  auto add = [&](Running& r, std::size_t i) {
    r.cycles += c.cycles[i];
    ++r.samples;
    r.kind_cycles[static_cast<std::size_t>(c.kind[i])] += c.cycles[i];
  };
  std::vector<CycleTotals> out;
  out.reserve(by.size());
  for (AnalysisKey key : by) {
    std::vector<KeyCycles> keys;
    if (groups_by_text(key)) {
      const TextColumn column = text_column(c, key);
      // One slot per code, so summing rows is plain indexing with no hashing.
      std::vector<Running> per_code(column.texts.size());
      for (std::size_t i = 0; i < rows; ++i) add(per_code[static_cast<std::size_t>(column.codes[i])], i);
      PerKey<std::string_view> per_text;
      for (std::size_t code = 0; code < per_code.size(); ++code) {
        const Running& r = per_code[code];
        // Codes that no row used would otherwise appear as keys with zero cycles and zero samples.
        if (r.samples == 0) continue;
        // Two codes with the same text land in one entry.
        add_into(per_text[column.texts[code]], r);
      }
      keys = per_text.in_key_order();
    } else {
      PerKey<std::uint64_t> per_number;
      for (std::size_t i = 0; i < rows; ++i) {
        // The number's code is cached, so only a change from the previous row's value reaches the
        // hash table.
        add(per_number[detail::key_of<std::uint64_t>(key, detail::StepRow{c, i}, c.physical_tile[i])], i);
      }
      keys = per_number.in_key_order();
    }
    out.push_back(CycleTotals{key, run_cycles, std::move(keys)});
  }
  return out;
}

}  // namespace

std::expected<std::vector<CycleTotals>, PackageError> cycle_totals(SampleSource samples,
                                                                   std::span<const AnalysisKey> by) {
  // The lambda is generic, so overload resolution picks the totals_of that matches whatever the
  // source holds.
  return detail::analyse<std::vector<CycleTotals>>(samples, [&](const auto& s) { return totals_of(s, by); });
}

std::expected<CycleTotals, PackageError> cycle_totals(SampleSource samples, AnalysisKey by) {
  // On success there is one result per requested key, so with a single key front() is its totals.
  auto totals = cycle_totals(samples, std::span<const AnalysisKey>(&by, 1));
  if (!totals) return std::unexpected(std::move(totals.error()));
  return std::move(totals->front());
}

// Merges totals of the same key kind: run lengths are added, and keys equal across inputs are
// summed. For example, {x:10} and {x:5, y:2} give {x:15, y:2}. An empty input gives a default
// CycleTotals. Inputs grouped by different keys give an error.
std::expected<CycleTotals, PackageError> sum(std::span<const CycleTotals> totals) {
  return detail::guarded<detail::Result<CycleTotals>>([&]() -> detail::Result<CycleTotals> {
    CycleTotals out;
    if (totals.empty()) return out;
    out.by = totals.front().by;
    std::vector<KeyCycles> all;
    for (const CycleTotals& t : totals) {
      if (t.by != out.by) return detail::invalid("totals grouped by {} and by {}", to_string(out.by), to_string(t.by));
      out.run_cycles += t.run_cycles;
      all.insert(all.end(), t.keys.begin(), t.keys.end());
    }
    std::stable_sort(all.begin(), all.end(), [](const KeyCycles& a, const KeyCycles& b) { return a.key < b.key; });
    // After sorting, equal keys are adjacent, so each one either extends the last output row or
    // starts a new one.
    for (KeyCycles& k : all) {
      if (!out.keys.empty() && out.keys.back().key == k.key) {
        KeyCycles& into = out.keys.back();
        into.cycles += k.cycles;
        into.samples += k.samples;
        for (std::size_t kind = 0; kind < kStepKindCount; ++kind) into.kind_cycles[kind] += k.kind_cycles[kind];
      } else {
        out.keys.push_back(std::move(k));
      }
    }
    return out;
  });
}

// Both sides must be grouped by the same key. For example, run lengths of 1000 then 1100 give a
// run_delta_percent of 10.0.
std::expected<Comparison, PackageError> compare(const CycleTotals& base, const CycleTotals& now) {
  return detail::guarded<detail::Result<Comparison>>([&]() -> detail::Result<Comparison> {
    if (base.by != now.by) return detail::invalid("totals grouped by {} and by {}", to_string(base.by), to_string(now.by));
    Comparison c{.by = base.by, .base_run_cycles = base.run_cycles, .new_run_cycles = now.run_cycles};
    c.run_delta_percent = percent(base.run_cycles, i128{now.run_cycles} - i128{base.run_cycles});
    // Both sides are in key order: merged in one pass.
    auto add = [&](const KeyValue& key, std::uint64_t before, std::uint64_t after) {
      const i128 delta = i128{after} - i128{before};
      c.rows.push_back(ComparisonRow{key, before, after, saturated(delta), percent(before, delta)});
    };
    auto b = base.keys.begin(), n = now.keys.begin();
    // A walk over the two key-ordered lists, as in a merge. A key found on one side only gets 0 on
    // the other side. For example, base {a:5, c:7} and now {b:3, c:9} give a 5→0 (-5, -100%), b
    // 0→3 (+3, no percent) and c 7→9 (+2, about 28.6%). These are then sorted as a, b, c by size
    // of change.
    while (b != base.keys.end() || n != now.keys.end()) {
      if (n == now.keys.end() || (b != base.keys.end() && b->key < n->key)) {
        add(b->key, b->cycles, 0);
        ++b;
      } else if (b == base.keys.end() || n->key < b->key) {
        add(n->key, 0, n->cycles);
        ++n;
      } else {
        add(b->key, b->cycles, n->cycles);
        ++b;
        ++n;
      }
    }
    // The largest changes first; ties in key order, as the rows already are.
    std::stable_sort(c.rows.begin(), c.rows.end(), [](const ComparisonRow& x, const ComparisonRow& y) {
      // The magnitude is taken in 128 bits because negating INT64_MIN overflows int64.
      const auto magnitude = [](std::int64_t d) { return d < 0 ? -static_cast<i128>(d) : static_cast<i128>(d); };
      return magnitude(x.delta_cycles) > magnitude(y.delta_cycles);
    });
    return c;
  });
}

// Fills each row's critical-path cycles for both runs, and the runs' model and barrier cycles. Any
// earlier note that a path was missing is cleared, but only once everything has succeeded. Paths
// grouped by another key than the comparison give an error.
std::expected<void, PackageError> add_critical_paths(Comparison& c, const CriticalPath& base,
                                                    const CriticalPath& now) {
  return detail::guarded<detail::Result<void>>([&]() -> detail::Result<void> {
    if (base.by != c.by || now.by != c.by) {
      return detail::invalid("critical paths by {} and by {} for a comparison by {}", to_string(base.by),
                             to_string(now.by), to_string(c.by));
    }
    // Both in key order; a key is text here.
    auto critical_of = [](const CriticalPath& path, const KeyValue& key) -> std::uint64_t {
      const auto* text = std::get_if<std::string>(&key);
      // A number key has no entry in a critical path, so it counts 0.
      if (!text) return 0;
      // Binary search, which needs path.keys sorted by text. A key absent from the path counts 0.
      auto at = std::lower_bound(path.keys.begin(), path.keys.end(), *text,
                                 [](const auto& entry, const std::string& k) { return entry.first < k; });
      return at != path.keys.end() && at->first == *text ? at->second : 0;
    };
    for (ComparisonRow& row : c.rows) {
      row.base_critical_cycles = critical_of(base, row.key);
      row.new_critical_cycles = critical_of(now, row.key);
      // Both optionals were set just above.
      row.critical_delta_cycles = saturated(i128{*row.new_critical_cycles} - i128{*row.base_critical_cycles});
    }
    c.base_model_cycles = base.model_cycles;
    c.new_model_cycles = now.model_cycles;
    c.barrier_delta_cycles = saturated(i128{now.barrier_cycles} - i128{base.barrier_cycles});
    c.critical_path_missing.reset();
    return {};
  });
}

// Reorders the rows by the size of their critical-path change, with ties broken by key. The tie
// rule is explicit because the rows may arrive in cycle-delta order. For example, deltas of -8, 3
// and none sort as 8, 3, then the row without one.
void sort_by_critical_delta(Comparison& c) {
  std::stable_sort(c.rows.begin(), c.rows.end(), [](const ComparisonRow& x, const ComparisonRow& y) {
    const auto magnitude = [](const std::optional<std::int64_t>& d) -> i128 {
      if (!d) return -1;  // rows without one after every row with one
      return *d < 0 ? -static_cast<i128>(*d) : static_cast<i128>(*d);
    };
    const i128 a = magnitude(x.critical_delta_cycles), b = magnitude(y.critical_delta_cycles);
    return a != b ? a > b : x.key < y.key;
  });
}

std::expected<Comparison, PackageError> compare(const ProfileReportView& base, const ProfileReportView& now,
                                                AnalysisKey by) {
  auto b = cycle_totals(base, by);
  if (!b) return std::unexpected(b.error());
  auto n = cycle_totals(now, by);
  if (!n) return std::unexpected(n.error());
  auto c = compare(*b, *n);
  // Critical paths are only added for text keys. Number-key comparisons, and failed ones, are
  // returned as they are.
  if (!c || !groups_by_text(by)) return c;
  // One run after the other: each critical path's pass is shared among the
  // library's threads already, and two at once would run twice as many
  // threads as it may use.
  std::optional<CriticalPath> paths[2];
  const ProfileReportView* runs[2] = {&base, &now};
  for (std::size_t i = 0; i < 2; ++i) {
    // Both runs' paths are taken first and only then applied, so a failure leaves the comparison
    // without either run's figures.
    auto path = critical_path(*runs[i], by);
    if (path) {
      paths[i] = std::move(*path);
      continue;
    }
    // An out-of-lockstep run does not fail the comparison. The comparison is returned with a note
    // naming that run, and without critical-path figures. Any other error is passed on.
    if (!out_of_lockstep(path.error())) return std::unexpected(path.error());
    c->critical_path_missing = fmt::format("the {} run is {}", i == 0 ? "base" : "new", path.error().message());
    return c;
  }
  // Reached only when both paths were found, so both optionals hold values.
  if (auto added = add_critical_paths(*c, *paths[0], *paths[1]); !added) return std::unexpected(added.error());
  return c;
}

}  // namespace vorn_package
