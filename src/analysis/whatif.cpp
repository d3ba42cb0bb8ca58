// What to speed up first: the run's critical path from barrier to barrier,
// and what making a key faster would save on it. One pass over the samples,
// tile by tile: a tile's samples are kept until it ends (its intervals are
// known then), then folded into per-interval maxima over the tiles, for the
// work as it is, without each key, and as projected; memory is per tile and
// per interval, never per sample of the run.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "analysis/key_codes.hpp"
#include "analysis/samples.hpp"
#include "base/guard.hpp"
#include "base/parallel.hpp"
#include "codec/worker_lists.hpp"

namespace vorn_package {
namespace {

// The refusals of what was asked, as opposed to of the report: they begin
// alike, which refused_question() reads.
constexpr std::string_view kQuestion = "cannot project: ";
PackageError question(std::string message) { return PackageError::invalid(std::string(kQuestion) + message); }
constexpr std::string_view kOutOfLockstep = "not in lockstep: ";

// Projections are exact: a percent is the decimal its shortest form writes
// (16.6666667 is 166666667 ten-millionths), all of them over one scale of
// 100 x 10^D for the most decimals D given, so that work times the scale
// stays whole. With D at most 15 a sum of a report's cycles (at most 2^64)
// times the scale fits in 128 bits. Only the final saving becomes a
// fraction.
__extension__ using Wide = unsigned __int128;
constexpr int kMaxDecimals = 15;
constexpr std::uint64_t kFifths = 5;  // 20 % faster, in fifths of a cycle

// A percent in (0, 100] as the exact decimal digits / 10^decimals its
// shortest round-trip form writes.
struct Decimal {
  std::uint64_t digits = 0;
  int decimals = 0;
};

std::optional<Decimal> decimal_of(double percent) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, percent, std::chars_format::fixed);
  if (error != std::errc()) return std::nullopt;
  Decimal d;
  bool fraction = false;
  for (const char* c = text; c != end; ++c) {
    if (*c == '.') {
      fraction = true;
      continue;
    }
    if (d.digits > (UINT64_MAX - 9) / 10) return std::nullopt;
    d.digits = d.digits * 10 + static_cast<std::uint64_t>(*c - '0');
    if (fraction) ++d.decimals;
  }
  if (d.decimals > kMaxDecimals) return std::nullopt;
  return d;
}

std::uint64_t power_of_ten(int n) {
  std::uint64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

double fraction(Wide scaled, std::uint64_t scale) {
  return static_cast<double>(static_cast<long double>(scaled) / static_cast<long double>(scale));
}

struct Named {
  std::string key;
  double percent;      // as asked
  std::uint64_t part;  // the share of the cycles saved, times the scale
};

struct TileSample {
  std::uint32_t key;  // into the keys; unused for a barrier
  bool barrier;
  std::uint32_t cycles;
};

// A key's work in one interval of one tile.
struct KeyWork {
  std::uint32_t key;
  std::uint64_t cycles;
};

// Of a key that runs in an interval on some tile: the interval's most work
// over the tiles were the key free, and were it 20 % faster (in fifths). A
// tile without the key counts its whole work; a key that never runs in the
// interval leaves its maximum as it is, so it needs no entry there.
struct KeySaving {
  std::uint32_t key;
  std::uint64_t without;
  Wide fifth_faster;
};

class Critical {
 public:
  // `faster` has been checked: each percent a decimal of at most
  // kMaxDecimals decimals.
  // Only the critical path (`path_only`): what compare() and history()
  // read, without the savings and the projection.
  Critical(AnalysisKey by, std::span<const Faster> faster, bool path_only = false) : by_(by), path_only_(path_only) {
    int decimals = 0;
    for (const Faster& f : faster) decimals = std::max(decimals, decimal_of(f.percent)->decimals);
    scale_ = 100 * power_of_ten(decimals);
    for (const Faster& f : faster) {
      const Decimal d = *decimal_of(f.percent);
      faster_.push_back({f.key, f.percent, d.digits * power_of_ten(decimals - d.decimals)});
    }
  }

  template <class Step>
  void add(std::uint32_t tile, const Step& step, std::uint32_t cycles) {
    if (!started_ || tile != tile_) {
      end_tile();
      tile_ = tile;
      started_ = true;
    }
    const bool barrier = step.kind() == ProfileStepKind::Synchronization;
    samples_.push_back({barrier ? 0 : key_of_step(step), barrier, cycles});
  }

  detail::Result<WhatIf> finish() {
    end_tile();
    if (refusal_) return std::unexpected(*refusal_);
    return result();
  }

  // Ends the tile being read: what follows is another tile even if it has
  // the same number (a worker's next run of tiles).
  void break_tiles() {
    end_tile();
    started_ = false;
  }

  // Joins another fold over other tiles: maxima, minima and sums, which any
  // order of joining gives alike; false when the two are not one run in
  // lockstep (their barriers differ in number) or either refused the run.
  bool join(Critical&& o) {
    o.break_tiles();
    break_tiles();
    if (refusal_ || o.refusal_) return false;
    for (const auto& [tile, cycles] : run_cycles_) o.run_cycles_[tile] += cycles;
    run_cycles_.swap(o.run_cycles_);
    if (o.tiles_ == 0) return true;
    if (tiles_ == 0) {
      auto cycles = std::move(run_cycles_);
      *this = std::move(o);
      run_cycles_ = std::move(cycles);
      return true;
    }
    if (o.first_barriers_ != first_barriers_) return false;
    const std::vector<std::string_view>& theirs = o.codes_.keys();
    std::vector<std::uint32_t> key(theirs.size());
    for (std::size_t j = 0; j < theirs.size(); ++j) key[j] = code_of(theirs[j]);
    for (std::size_t k = 0; k < intervals_; ++k) {
      const bool theirs = o.critical_tile_[k] != UINT32_MAX &&
                          (critical_tile_[k] == UINT32_MAX || o.max_work_[k] > max_work_[k] ||
                           (o.max_work_[k] == max_work_[k] && o.critical_tile_[k] < critical_tile_[k]));
      if (theirs) {
        critical_tile_[k] = o.critical_tile_[k];
        critical_work_[k] = std::move(o.critical_work_[k]);
        for (KeyWork& w : critical_work_[k]) w.key = key[w.key];
      }
      if (!path_only_) {
        join_savings(k, o.savings_[k], o.max_work_[k], key);
        projected_[k] = std::max(projected_[k], o.projected_[k]);
      }
      max_work_[k] = std::max(max_work_[k], o.max_work_[k]);
      sum_work_[k] += o.sum_work_[k];
      if (k < barrier_.size()) barrier_[k] = std::min(barrier_[k], o.barrier_[k]);
    }
    for (std::size_t j = 0; j < theirs.size(); ++j) totals_[key[j]] += o.totals_[j];
    tiles_ += o.tiles_;
    return true;
  }

  detail::Result<CriticalPath> finish_path() {
    end_tile();
    if (refusal_) return std::unexpected(*refusal_);
    CriticalPath out{.by = by_};
    for (const auto& [tile, cycles] : run_cycles_) out.run_cycles = std::max(out.run_cycles, cycles);
    if (tiles_ == 0) return out;
    for (std::uint64_t b : barrier_) out.barrier_cycles += b;
    out.model_cycles = static_cast<std::uint64_t>(model_of([&](std::size_t k) { return max_work_[k]; }));
    const std::vector<std::uint64_t> critical = critical_cycles();
    for (std::size_t j = 0; j < names().size(); ++j) out.keys.emplace_back(std::string(names()[j]), critical[j]);
    std::sort(out.keys.begin(), out.keys.end());
    return out;
  }

 private:
  template <class Step>
  std::uint32_t key_of_step(const Step& step) {
    return code_of(detail::key_of<std::string_view>(by_, step, tile_));
  }

  const std::vector<std::string_view>& names() const { return codes_.keys(); }

  std::uint32_t code_of(std::string_view text) {
    const std::uint32_t code = codes_(text);
    if (code == totals_.size()) new_key(text);
    return code;
  }

  void new_key(std::string_view text) {
    totals_.push_back(0);
    part_.push_back(0);
    for (const Named& f : faster_) {
      if (f.key == text) part_.back() = f.part;
    }
  }

  void start_intervals(std::size_t n) {
    intervals_ = n + 1;
    max_work_.assign(intervals_, 0);
    critical_tile_.assign(intervals_, UINT32_MAX);
    sum_work_.assign(intervals_, 0);
    projected_.assign(intervals_, 0);
    barrier_.assign(n, UINT64_MAX);
    tile_work_.assign(intervals_, 0);
    critical_work_.assign(intervals_, {});
    if (!path_only_) savings_.assign(intervals_, {});
  }

  // Each key's work on the critical tiles of the intervals.
  std::vector<std::uint64_t> critical_cycles() const {
    std::vector<std::uint64_t> out(names().size(), 0);
    for (const auto& interval : critical_work_) {
      for (const KeyWork& w : interval) out[w.key] += w.cycles;
    }
    return out;
  }

  void end_tile() {
    if (!started_ || samples_.empty() || refusal_) {
      samples_.clear();
      return;
    }
    const auto barriers = static_cast<std::size_t>(
        std::count_if(samples_.begin(), samples_.end(), [](const TileSample& s) { return s.barrier; }));
    if (tiles_ == 0) {
      first_tile_ = tile_;
      first_barriers_ = barriers;
      start_intervals(barriers);
    } else if (barriers != first_barriers_) {
      refusal_ = PackageError::invalid(fmt::format("{}tile {} has {} synchronizations, tile {} has {}", kOutOfLockstep,
                                                   first_tile_, first_barriers_, tile_, barriers));
      samples_.clear();
      return;
    }
    ++tiles_;
    // The tile's work per interval, and per key; where each interval's
    // samples begin.
    std::fill(tile_work_.begin(), tile_work_.end(), 0);
    interval_starts_.assign(1, 0);
    std::uint64_t total = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      const TileSample& s = samples_[i];
      total += s.cycles;
      if (s.barrier) {
        barrier_[k] = std::min<std::uint64_t>(barrier_[k], s.cycles);
        ++k;
        interval_starts_.push_back(i + 1);
      } else {
        tile_work_[k] += s.cycles;
        totals_[s.key] += s.cycles;
      }
    }
    interval_starts_.push_back(samples_.size());
    run_cycles_[tile_] += total;
    // Folded into the maxima over the tiles; the critical tile of an
    // interval the one with most work, the lowest number on ties.
    for (k = 0; k < intervals_; ++k) {
      const std::uint64_t w = tile_work_[k];
      sum_work_[k] += w;
      const bool critical =
          critical_tile_[k] == UINT32_MAX || w > max_work_[k] || (w == max_work_[k] && tile_ < critical_tile_[k]);
      if (!path_only_ || critical) key_work_in(k, key_work_);
      if (!path_only_) fold_savings(k, w);
      if (critical) {
        critical_tile_[k] = tile_;
        critical_work_[k].assign(key_work_.begin(), key_work_.end());
      }
      max_work_[k] = std::max(max_work_[k], w);
    }
    samples_.clear();
  }

  // Folds the tile's work `w` in interval k, its keys' work there in
  // key_work_, into the savings and the projection (before max_work_[k]
  // takes the tile in).
  void fold_savings(std::size_t k, std::uint64_t w) {
    Wide projected = Wide(w) * scale_;
    for (const KeyWork& kw : key_work_) projected -= Wide(kw.cycles) * part_[kw.key];
    projected_[k] = std::max(projected_[k], projected);
    std::vector<KeySaving>& savings = savings_[k];
    for (KeySaving& s : savings) {
      auto here = std::find_if(key_work_.begin(), key_work_.end(), [&](const KeyWork& kw) { return kw.key == s.key; });
      const std::uint64_t key_work = here == key_work_.end() ? 0 : here->cycles;
      s.without = std::max(s.without, w - key_work);
      s.fifth_faster = std::max(s.fifth_faster, Wide(w) * kFifths - key_work);
    }
    for (const KeyWork& kw : key_work_) {
      if (std::any_of(savings.begin(), savings.end(), [&](const KeySaving& s) { return s.key == kw.key; })) continue;
      // The tiles before this one had none of it: their work without it is
      // their work.
      const std::uint64_t before = max_work_[k];
      savings.push_back({kw.key, std::max(before, w - kw.cycles),
                         std::max(Wide(before) * kFifths, Wide(w) * kFifths - kw.cycles)});
    }
  }

  // Joins into interval k's savings those of other tiles (`theirs`, their
  // keys mapped to ours by `key`), whose most work there is `their_max`
  // (before max_work_[k] takes theirs in). Tiles without a key count their
  // whole work, as fold_savings() counts them: a key only one side has
  // meets the other side's maximum.
  void join_savings(std::size_t k, const std::vector<KeySaving>& theirs, std::uint64_t their_max,
                    const std::vector<std::uint32_t>& key) {
    std::vector<KeySaving>& ours = savings_[k];
    const std::size_t our_count = ours.size();
    for (const KeySaving& t : theirs) {
      const std::uint32_t code = key[t.key];
      auto same = std::find_if(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(our_count),
                               [&](const KeySaving& s) { return s.key == code; });
      if (same == ours.begin() + static_cast<std::ptrdiff_t>(our_count)) {
        ours.push_back({code, std::max(max_work_[k], t.without),
                        std::max(Wide(max_work_[k]) * kFifths, t.fifth_faster)});
        continue;
      }
      same->without = std::max(same->without, t.without);
      same->fifth_faster = std::max(same->fifth_faster, t.fifth_faster);
    }
    // Ours that they lack: their tiles count whole.
    for (std::size_t i = 0; i < our_count; ++i) {
      KeySaving& s = ours[i];
      const bool shared = std::any_of(theirs.begin(), theirs.end(), [&](const KeySaving& t) { return key[t.key] == s.key; });
      if (shared) continue;
      s.without = std::max(s.without, their_max);
      s.fifth_faster = std::max(s.fifth_faster, Wide(their_max) * kFifths);
    }
  }

  // The tile's work per key in interval k, from its few samples there.
  void key_work_in(std::size_t k, std::vector<KeyWork>& out) const {
    out.clear();
    for (std::size_t i = interval_starts_[k]; i < interval_starts_[k + 1]; ++i) {
      const TileSample& s = samples_[i];
      if (s.barrier) continue;
      auto same = std::find_if(out.begin(), out.end(), [&](const KeyWork& w) { return w.key == s.key; });
      if (same == out.end()) {
        out.push_back({s.key, s.cycles});
      } else {
        same->cycles += s.cycles;
      }
    }
  }

  // The model over per-interval maxima of work, in units of 1/scale of a
  // cycle: barrier to barrier.
  template <class Max>
  Wide model_of(const Max& max_of, std::uint64_t scale = 1) const {
    Wide model = 0;
    for (std::size_t k = 0; k < intervals_; ++k) {
      model += Wide(max_of(k));
      if (k < barrier_.size()) model += Wide(barrier_[k]) * scale;
    }
    return model;
  }

  // What the run saves when its maxima are those of max_of, in cycles.
  template <class Max>
  double saving(std::uint64_t model_cycles, const Max& max_of, std::uint64_t scale = 1) const {
    return fraction(Wide(model_cycles) * scale - model_of(max_of, scale), scale);
  }

  detail::Result<WhatIf> result() const {
    WhatIf out{.by = by_};
    WhatIfSummary& s = out.summary;
    for (const auto& [tile, cycles] : run_cycles_) s.run_cycles = std::max(s.run_cycles, cycles);
    if (tiles_ == 0) return out;
    s.intervals = intervals_;
    for (std::uint64_t b : barrier_) s.barrier_cycles += b;
    s.model_cycles = static_cast<std::uint64_t>(model_of([&](std::size_t k) { return max_work_[k]; }));
    const std::uint64_t model = s.model_cycles;
    // Sum over the intervals of max - mean, over one division.
    Wide above_mean = 0;
    for (std::size_t k = 0; k < intervals_; ++k) above_mean += Wide(max_work_[k]) * tiles_ - sum_work_[k];
    s.balance_saving_cycles = fraction(above_mean, tiles_);
    const double run = static_cast<double>(s.run_cycles);
    auto percent_of_run = [&](double cycles) { return run ? 100.0 * cycles / run : 0.0; };
    for (const Named& f : faster_) {
      if (std::find(names().begin(), names().end(), f.key) == names().end()) {
        return std::unexpected(
            question(fmt::format("no {} '{}' among the run's samples (synchronizations aside)", to_string(by_), f.key)));
      }
      s.faster.push_back({f.key, f.percent});
    }
    if (!faster_.empty()) {
      const double saved = saving(model, [&](std::size_t k) { return projected_[k]; }, scale_);
      s.saving_cycles = saved;
      s.projected_cycles = run - saved;
      s.saving_percent = percent_of_run(saved);
    }
    const std::vector<std::uint64_t> critical = critical_cycles();
    // A key's model is the run's model less what its intervals lose.
    std::vector<Wide> drop(names().size(), 0), fifth_drop(names().size(), 0);
    for (std::size_t k = 0; k < intervals_; ++k) {
      for (const KeySaving& s : savings_[k]) {
        drop[s.key] += max_work_[k] - s.without;
        fifth_drop[s.key] += Wide(max_work_[k]) * kFifths - s.fifth_faster;
      }
    }
    const Wide full = model_of([&](std::size_t k) { return max_work_[k]; });
    const Wide full_fifths = model_of([&](std::size_t k) { return Wide(max_work_[k]) * kFifths; }, kFifths);
    for (std::size_t j = 0; j < names().size(); ++j) {
      WhatIfRow row{.key = std::string(names()[j]), .cycles = totals_[j], .critical_cycles = critical[j]};
      row.saving_if_free_cycles = fraction(Wide(model) - (full - drop[j]), 1);
      row.saving_if_free_percent = percent_of_run(row.saving_if_free_cycles);
      row.saving_if_fifth_faster_cycles = fraction(Wide(model) * kFifths - (full_fifths - fifth_drop[j]), kFifths);
      out.rows.push_back(std::move(row));
    }
    std::sort(out.rows.begin(), out.rows.end(), [](const WhatIfRow& a, const WhatIfRow& b) {
      return a.saving_if_free_cycles != b.saving_if_free_cycles ? a.saving_if_free_cycles > b.saving_if_free_cycles
                                                                : a.key < b.key;
    });
    return out;
  }

  AnalysisKey by_;
  bool path_only_ = false;
  std::vector<Named> faster_;
  // Keys by first appearance.
  detail::KeyCodes<std::string_view> codes_;
  std::vector<std::uint64_t> totals_;
  std::vector<std::uint64_t> part_;  // per key: its Named::part, 0 if not named
  // The tile being read.
  bool started_ = false;
  std::uint32_t tile_ = 0;
  std::vector<TileSample> samples_;
  std::vector<std::uint64_t> tile_work_;
  std::vector<std::size_t> interval_starts_;  // into samples_, one past the last interval's end
  std::vector<KeyWork> key_work_;             // the tile's keys in the interval being folded
  // Over the tiles so far, per interval.
  std::uint64_t tiles_ = 0;
  std::uint32_t first_tile_ = 0;
  std::size_t first_barriers_ = 0;
  std::size_t intervals_ = 0;
  std::vector<std::uint64_t> max_work_, sum_work_, barrier_;
  std::vector<std::uint32_t> critical_tile_;
  std::vector<std::vector<KeySaving>> savings_;                // per interval: of the keys that run in it
  std::vector<std::vector<KeyWork>> critical_work_;            // per interval: the critical tile's work by key
  std::vector<Wide> projected_;                                // max projected work, in scale_-ths
  std::uint64_t scale_ = 100;                                  // 100 percent, in the finest decimal given
  absl::flat_hash_map<std::uint32_t, std::uint64_t> run_cycles_;
  std::optional<PackageError> refusal_;
};

// What was asked, checked before the run is read.
std::expected<void, PackageError> check_question(AnalysisKey by, std::span<const Faster> faster) {
  if (!groups_by_text(by)) {
    return std::unexpected(question(fmt::format("by {}; a projection is by kernel, operation or kind", to_string(by))));
  }
  for (std::size_t i = 0; i < faster.size(); ++i) {
    const Faster& f = faster[i];
    if (!(f.percent > 0 && f.percent <= 100)) {
      return std::unexpected(
          question(fmt::format("{} {}% faster; a speed-up is above 0 and at most 100 percent", f.key, f.percent)));
    }
    if (!decimal_of(f.percent)) {
      return std::unexpected(question(
          fmt::format("{} {}% faster; a percent is taken exactly to at most {} decimals", f.key, f.percent, kMaxDecimals)));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (faster[j].key == f.key) {
        return std::unexpected(question(fmt::format("{} is named twice; name each key once", f.key)));
      }
    }
  }
  return {};
}

// A report read in place, folded by the library's threads: each folds runs
// of tiles, and the folds are then joined. None where one thread must read
// it: a report of one worker's size, a tile listed twice (one thread takes
// its entries in the report's order), or a run any part of which was
// refused (one thread finds the refusal it would have met first).
std::optional<Critical> parallel_fold(const ProfileReportView& report, AnalysisKey by, std::span<const Faster> faster,
                                      bool path_only) {
  const std::size_t n = report.tiles().size();
  const unsigned workers = detail::workers_for(n);
  if (workers < 2) return std::nullopt;
  std::vector<Critical> folds;
  folds.reserve(workers);
  for (unsigned w = 0; w < workers; ++w) folds.emplace_back(by, faster, path_only);
  std::vector<std::vector<std::uint32_t>> seen(workers);
  auto tiles = detail::report_tiles(report, workers);
  detail::run_chunks("following the critical path", n, [&](std::size_t begin, std::size_t end, unsigned worker) {
    Critical& fold = folds[worker];
    fold.break_tiles();
    for (std::size_t i = begin; i < end; ++i) {
      const TileProfileView tile = tiles.at(worker, i);
      const std::uint32_t t = tile.physical_tile();
      seen[worker].push_back(t);
      for (CycleSampleView s : tile.samples()) fold.add(t, s.step(), s.cycles());
    }
  });
  std::vector<std::uint32_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  if (std::adjacent_find(all.begin(), all.end()) != all.end()) return std::nullopt;
  for (unsigned w = 1; w < workers; ++w) {
    if (!folds[0].join(std::move(folds[w]))) return std::nullopt;
  }
  return std::move(folds[0]);
}

// The fold of a whole run: a report in place on the library's threads where
// it can be, anything else on this one.
template <class Source>
Critical fold_of(const Source& source, AnalysisKey by, std::span<const Faster> faster, bool path_only) {
  if constexpr (std::is_same_v<Source, ProfileReportView>) {
    if (auto fold = parallel_fold(source, by, faster, path_only)) return std::move(*fold);
  }
  Critical critical(by, faster, path_only);
  detail::for_each_step(source, [&](std::uint32_t tile, const auto& step, std::uint32_t cycles) {
    critical.add(tile, step, cycles);
  });
  return critical;
}

}  // namespace

bool refused_question(const PackageError& error) noexcept {
  return error.kind() == PackageError::Kind::Invalid && error.message().starts_with(kQuestion);
}

bool out_of_lockstep(const PackageError& error) noexcept {
  return error.kind() == PackageError::Kind::Invalid && error.message().starts_with(kOutOfLockstep);
}

std::expected<CriticalPath, PackageError> critical_path(SampleSource samples, AnalysisKey by) {
  if (auto asked = check_question(by, {}); !asked) return std::unexpected(asked.error());
  return detail::analyse<CriticalPath>(samples, [&](const auto& source) {
    return fold_of(source, by, {}, true).finish_path();
  });
}

CriticalPath critical_path(const WhatIf& whatif) {
  CriticalPath out{.by = whatif.by, .model_cycles = whatif.summary.model_cycles,
                   .barrier_cycles = whatif.summary.barrier_cycles, .run_cycles = whatif.summary.run_cycles};
  for (const WhatIfRow& row : whatif.rows) out.keys.emplace_back(row.key, row.critical_cycles);
  std::sort(out.keys.begin(), out.keys.end());
  return out;
}

std::expected<WhatIf, PackageError> whatif(SampleSource samples, AnalysisKey by, std::span<const Faster> faster) {
  if (auto asked = check_question(by, faster); !asked) return std::unexpected(asked.error());
  return detail::analyse<WhatIf>(samples, [&](const auto& source) { return fold_of(source, by, faster, false).finish(); });
}

}  // namespace vorn_package
