// The profile report built in place: the message laid out in segments of a
// size counted beforehand, each sample's step copied from the plan's (both
// schemas lay the step out alike) by Cap'n Proto's deep copy. On several
// threads, one builder lays out the tiles' places and each tile's samples
// are built apart and copied to their place. Streamed, the layout stays in
// memory whose pages are not touched but where it writes, and the tiles,
// built apart, are given out in order between its words.

#include <vorn_package/report_in_place.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <new>
#include <system_error>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/orphan.h>

#include <vorn_package/application.capnp.h>
#include <vorn_package/profile.capnp.h>

#include "base/guard.hpp"
#include "base/parallel.hpp"
#include "codec/worker_lists.hpp"
#include "codec/write_walk.hpp"
#include "codec/placement.hpp"
#include "operations/report_in_place.hpp"
#include "operations/synthesis.hpp"

namespace vorn_package {

namespace {

namespace report_schema = profile_capnp;
constexpr std::string_view kWriting = "writing the report";
constexpr std::string_view kLayingOut = "laying out the report";
using detail::kStructWords;

// The reader behind a view, for copying what it views.
struct Peek : StructView {
  static constexpr capnp::AnyStruct::Reader StructView::*kReader = &Peek::reader_;
};
capnp::AnyStruct::Reader reader_of(const StructView& view) { return view.*Peek::kReader; }

// The message's segments: the root and the tiles' list, then each tile's
// samples with each sample's copy of its step (what Cap'n Proto's deep copy
// allocates, which is the step's total size: its sections, texts and
// lists). A report up to the largest segment (4 GiB) is one segment. A
// longer one continues in further segments of whole tiles: a tile that does
// not fit what is left of its segment opens the next one. Every segment is
// exactly as large as what it holds, so the builder, given segments of
// these sizes, finds no room in an earlier one and places every object
// where this count put it.
struct Layout {
  std::vector<std::uint32_t> segments;
  std::vector<std::uint64_t> tile_words;  // each tile's samples with their steps
};

Layout message_layout(const PackageView& app, std::size_t max_words) {
  auto plans = app.profile_tiles();
  // Each tile's words, counted by the library's threads.
  std::vector<std::uint64_t> tile_words(plans.size());
  auto worker_plans = detail::package_profile_plans(app, detail::workers_for(plans.size()));
  detail::run_chunks("counting the report", plans.size(), [&](std::size_t begin, std::size_t end, unsigned worker) {
    for (std::size_t i = begin; i < end; ++i) {
      auto steps = worker_plans.at(worker, i).steps();
      std::uint64_t tile = 1 + steps.size() * kStructWords<report_schema::CycleSample>;
      for (ProfileStepView step : steps) tile += reader_of(step).totalSize().wordCount;
      tile_words[i] = tile;
    }
  });
  std::vector<std::uint64_t> words{1 + kStructWords<report_schema::Profile> + 1 +
                                   plans.size() * kStructWords<report_schema::TileProfile>};
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const TileProfilePlanView plan = plans[i];
    std::uint64_t tile = tile_words[i];
    // Past the first segment, a tile's samples lie behind the landing pad
    // of the far pointer from the tiles' list.
    if (words.size() > 1 || words.back() + tile > max_words) {
      if (tile + 1 > max_words) {
        detail::raise_capnp(fmt::format("cannot encode the samples of tile {}: {} words exceed the segment limit",
                                        plan.physical_tile(), tile));
      }
      if (words.size() == 1 || words.back() + tile + 1 > max_words) words.push_back(0);
      tile += 1;
    }
    words.back() += tile;
  }
  return {{words.begin(), words.end()}, std::move(tile_words)};
}

// One tile's samples, each with the copy of its step, built by `samples`
// into a message of their own whose root is the list: laid out as the
// report's builder lays them out behind the list's pointer (Cap'n Proto
// allocates in order and points relatively), so the words behind the root
// pointer are the tile's words of the report.
template <class Samples>
void build_tile(kj::ArrayPtr<capnp::word> room, std::size_t steps, Samples&& samples) {
  std::fill(room.begin(), room.end(), capnp::word{});
  capnp::FlatMessageBuilder tile(room);
  samples(tile.getRoot<capnp::AnyPointer>().initAs<capnp::List<report_schema::CycleSample>>(
      static_cast<unsigned>(steps)));
  tile.requireFilled();
}

// A sample: the step copied from the plan's, and its two counters.
void set_sample(report_schema::CycleSample::Builder sample, const ProfileStepView& step, const std::uint8_t* counters,
                std::size_t i) {
  sample.setStep(reader_of(step).as<report_schema::ProfileStep>());
  sample.setStartCycle(detail::counter_at(counters, i));
  sample.setEndCycle(detail::counter_at(counters, i + 1));
}

// Room taken in a message for words written later from elsewhere. Cap'n
// Proto never gives back what it allocated, but a placeholder's orphan, once
// destroyed, zeroes its words: a pass over the whole report on one thread,
// which the room does not need (it is zero) and which would touch every
// page of a report that is streamed out of untouched memory. So each orphan
// is moved into storage that is released without destroying it; it holds
// nothing but pointers into the message.
class Room {
 public:
  void take(capnp::Orphanage orphanage, std::uint64_t words) {
    // A blob holds less than 2^29 bytes: large room is taken in parts.
    constexpr std::uint64_t kPartWords = std::uint64_t{1} << 25;
    for (std::uint64_t left = words; left != 0;) {
      const std::uint64_t part = std::min(left, kPartWords);
      new (kept_.emplace_back().bytes)
          capnp::Orphan<capnp::Data>(orphanage.newOrphan<capnp::Data>(static_cast<unsigned>(part * sizeof(capnp::word))));
      left -= part;
    }
  }

 private:
  struct Kept {
    alignas(capnp::Orphan<capnp::Data>) std::byte bytes[sizeof(capnp::Orphan<capnp::Data>)];
  };
  std::deque<Kept> kept_;
};

// What a report's builder lays out: the root and the tiles, and for each
// tile either every sample (`whole`, one thread building in order) or only
// its place, the list of samples and room behind it for their steps' copies.
// Returns where each tile's samples then go (from their list's tag on, the
// tag included), null for a tile without samples or one built whole.
std::vector<capnp::word*> lay_out(std::span<std::uint8_t> out, const Layout& layout, const PackageView& app,
                                  std::span<const std::uint8_t> runtime_output, std::span<const std::size_t> starts,
                                  std::uint64_t clock_hz, bool whole) {
  auto plans = app.profile_tiles();
  std::vector<capnp::word*> bodies(plans.size(), nullptr);
  Room room;
  detail::build_in_place(out, layout.segments, [&](capnp::MessageBuilder& message) {
    auto root = message.initRoot<report_schema::Profile>();
    root.setSchemaVersion(kProfileSchemaVersion);
    root.setClockHz(clock_hz);
    auto tiles = root.initTiles(static_cast<unsigned>(plans.size()));
    std::size_t index = 0;
    for (TileProfilePlanView plan : plans) {
      if (index % 64 == 0) detail::report_progress(whole ? kWriting : kLayingOut, index, plans.size());
      auto tile = tiles[static_cast<unsigned>(index)];
      tile.setPhysicalTile(plan.physical_tile());
      auto steps = plan.steps();
      auto samples = tile.initSamples(static_cast<unsigned>(steps.size()));
      if (whole) {
        const std::uint8_t* counters = runtime_output.data() + starts[index];
        for (std::size_t i = 0; i < steps.size(); ++i) {
          set_sample(samples[static_cast<unsigned>(i)], steps[i], counters, i);
        }
      } else if (!steps.empty()) {
        bodies[index] = const_cast<capnp::word*>(reinterpret_cast<const capnp::word*>(
                            capnp::AnyStruct::Builder(samples[0]).getDataSection().begin())) -
                        1;
        const std::uint64_t list_words = 1 + steps.size() * kStructWords<report_schema::CycleSample>;
        if (layout.tile_words[index] < list_words) {
          detail::raise_capnp(fmt::format("the samples of tile {} do not fit the room counted for them",
                                          plan.physical_tile()));
        }
        room.take(message.getOrphanage(), layout.tile_words[index] - list_words);
      }
      ++index;
    }
    detail::report_progress(whole ? kWriting : kLayingOut, plans.size(), plans.size());
  });
  return bodies;
}

// Builds the tiles that have a body on the library's threads, each in room
// of its worker's, through the worker's own reader of the package, and
// gives give(index, words) the tile's words (its list's tag, its samples
// and their steps): on the building thread, or with `in_order` in tile
// order, one tile at a time.
void build_bodies(const PackageView& app, std::span<const std::uint8_t> runtime_output,
                  std::span<const std::size_t> starts, const Layout& layout, std::span<capnp::word* const> bodies,
                  bool in_order, const std::function<void(std::size_t, std::span<const capnp::word>)>& give) {
  const std::size_t n = bodies.size();
  const unsigned workers = detail::workers_for(n);
  auto worker_plans = detail::package_profile_plans(app, workers);
  std::vector<std::vector<capnp::word>> rooms(workers);
  auto words = [&](unsigned worker) { return std::span<const capnp::word>(rooms[worker]).subspan(1); };
  auto build = [&](std::size_t index, unsigned worker) {
    if (bodies[index] == nullptr) return;
    auto steps = worker_plans.at(worker, index).steps();
    const std::uint8_t* counters = runtime_output.data() + starts[index];
    std::vector<capnp::word>& room = rooms[worker];
    room.resize(1 + layout.tile_words[index]);
    build_tile(kj::arrayPtr(room.data(), room.size()), steps.size(), [&](auto samples) {
      for (std::size_t i = 0; i < steps.size(); ++i) set_sample(samples[static_cast<unsigned>(i)], steps[i], counters, i);
    });
  };
  if (!in_order) {
    detail::run_chunks(kWriting, n, [&](std::size_t begin, std::size_t end, unsigned worker) {
      for (std::size_t index = begin; index < end; ++index) {
        build(index, worker);
        if (bodies[index] != nullptr) give(index, words(worker));
      }
    });
    return;
  }
  run_in_order(kWriting, n, build, [&](std::size_t index, unsigned worker) {
    if (bodies[index] != nullptr) give(index, words(worker));
  });
}

// Zeroed memory of a report's size whose pages cost nothing until written:
// the layout writes only its root, its tiles and each tile's list tag.
// Memory the system does not count until it is used, or where it counts
// every mapping (strict overcommit), a file with holes in the temporary
// directory, mapped.
class ZeroPages {
 public:
  explicit ZeroPages(std::uint64_t bytes) : size_(static_cast<std::size_t>(bytes)) {
    if (size_ == 0) return;
    void* at = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) at = map_holes();
    if (at == MAP_FAILED) {
      detail::raise(PackageError::io(std::error_code(errno, std::system_category()),
                                     fmt::format("cannot reserve {} bytes to lay out the report", bytes)));
    }
    at_ = static_cast<std::uint8_t*>(at);
  }
  ~ZeroPages() {
    if (at_ != nullptr) ::munmap(at_, size_);
  }
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;
  std::span<std::uint8_t> bytes() const { return {at_, size_}; }

 private:
  void* map_holes() const {
    const int saved = errno;
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    const int fd = ec ? -1 : ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    void* at = MAP_FAILED;
    if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size_)) == 0) {
      at = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (fd >= 0) ::close(fd);  // the mapping keeps the file until it is unmapped
    if (at == MAP_FAILED) errno = saved;
    return at;
  }
  std::uint8_t* at_ = nullptr;
  std::size_t size_;
};

// What both writers know before a word is written: where each tile's
// counters start, the message's layout, and its size.
struct ReportPlan {
  std::vector<std::size_t> starts;
  Layout layout;
  std::uint64_t size;
};

detail::Result<ReportPlan> plan_report(const PackageView& app, std::span<const std::uint8_t> runtime_output,
                                       std::size_t max_segment_words) {
  auto starts = detail::counter_starts(app, runtime_output);
  if (!starts) return std::unexpected(starts.error());
  Layout layout = message_layout(app, max_segment_words);
  const std::uint64_t size = detail::framed_size(layout.segments);
  return ReportPlan{std::move(*starts), std::move(layout), size};
}

}  // namespace

namespace detail {

std::expected<std::uint64_t, PackageError> profile_report_size(const PackageView& app,
                                                               std::span<const std::uint8_t> runtime_output,
                                                               std::size_t max_segment_words) {
  return detail::guarded<detail::Result<std::uint64_t>>([&]() -> detail::Result<std::uint64_t> {
    if (auto starts = detail::counter_starts(app, runtime_output); !starts) return std::unexpected(starts.error());
    return detail::framed_size(message_layout(app, max_segment_words).segments);
  });
}

std::expected<std::uint64_t, PackageError> write_profile_report(const PackageView& app,
                                                                std::span<const std::uint8_t> runtime_output,
                                                                std::uint64_t clock_hz, const Place& place,
                                                                std::size_t max_segment_words) {
  return detail::guarded<detail::Result<std::uint64_t>>([&]() -> detail::Result<std::uint64_t> {
    auto planned = plan_report(app, runtime_output, max_segment_words);
    if (!planned) return std::unexpected(planned.error());
    const auto& [starts, layout, size] = *planned;
    const std::span<std::uint8_t> out = place(size);
    if (out.size() < size || reinterpret_cast<std::uintptr_t>(out.data()) % 8 != 0) {
      return detail::invalid("the report takes {} bytes aligned to 8, not {} at {}", size, out.size(),
                             fmt::ptr(out.data()));
    }
    // One thread builds every object in order; several take each tile's
    // place first and then build the tiles apart, copied to their place.
    const bool whole = detail::workers_for(app.profile_tiles().size()) == 1;
    const std::vector<capnp::word*> bodies = lay_out(out, layout, app, runtime_output, starts, clock_hz, whole);
    if (!whole) {
      build_bodies(app, runtime_output, starts, layout, bodies, /*in_order=*/false,
                   [&](std::size_t index, std::span<const capnp::word> words) {
                     std::memcpy(bodies[index], words.data(), words.size_bytes());
                   });
    }
    return size;
  });
}

std::expected<std::uint64_t, PackageError> stream_profile_report(const PackageView& app,
                                                                 std::span<const std::uint8_t> runtime_output,
                                                                 std::uint64_t clock_hz, const Emit& emit,
                                                                 std::size_t max_segment_words) {
  return detail::guarded<detail::Result<std::uint64_t>>([&]() -> detail::Result<std::uint64_t> {
    auto planned = plan_report(app, runtime_output, max_segment_words);
    if (!planned) return std::unexpected(planned.error());
    const auto& [starts, layout, size] = *planned;
    // The layout goes into pages that stay untouched but where it writes;
    // each tile's body is built apart and written between them, so the
    // report's bytes leave in order without a copy of the whole.
    ZeroPages frame(size);
    const std::vector<capnp::word*> bodies = lay_out(frame.bytes(), layout, app, runtime_output, starts, clock_hz,
                                                     /*whole=*/false);
    const std::uint8_t* const begin = frame.bytes().data();
    std::uint64_t written = 0;
    auto give = [&](const std::uint8_t* from, std::uint64_t bytes) {
      if (bytes == 0) return;
      if (!emit(std::span<const std::uint8_t>(from, static_cast<std::size_t>(bytes)))) {
        detail::raise(PackageError::io(std::make_error_code(std::errc::operation_canceled),
                                       "the report's writer stopped"));
      }
      written += bytes;
    };
    build_bodies(app, runtime_output, starts, layout, bodies, /*in_order=*/true,
                 [&](std::size_t index, std::span<const capnp::word> words) {
                   // The layout up to the tile's samples, then the tile.
                   const auto* tile = reinterpret_cast<const std::uint8_t*>(bodies[index]);
                   if (tile < begin + written) detail::raise_capnp("the report's tiles are not laid out in order");
                   give(begin + written, static_cast<std::uint64_t>(tile - begin) - written);
                   give(reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes());
                 });
    give(begin + written, size - written);
    return size;
  });
}

}  // namespace detail

std::expected<std::uint64_t, PackageError> profile_report_size(const PackageView& app,
                                                               std::span<const std::uint8_t> runtime_output) {
  return detail::profile_report_size(app, runtime_output, detail::kMaxSegmentWords);
}

std::expected<std::uint64_t, PackageError> write_profile_report(const PackageView& app,
                                                                std::span<const std::uint8_t> runtime_output,
                                                                std::uint64_t clock_hz, std::span<std::uint8_t> out) {
  return detail::write_profile_report(
      app, runtime_output, clock_hz, [out](std::uint64_t) { return out; }, detail::kMaxSegmentWords);
}

std::expected<std::uint64_t, PackageError> write_profile_report(const PackageView& app,
                                                                std::span<const std::uint8_t> runtime_output,
                                                                std::uint64_t clock_hz, const Place& place) {
  return detail::write_profile_report(app, runtime_output, clock_hz, place, detail::kMaxSegmentWords);
}

std::expected<std::uint64_t, PackageError> stream_profile_report(const PackageView& app,
                                                                 std::span<const std::uint8_t> runtime_output,
                                                                 std::uint64_t clock_hz, const Emit& emit) {
  return detail::stream_profile_report(app, runtime_output, clock_hz, emit, detail::kMaxSegmentWords);
}

}  // namespace vorn_package
