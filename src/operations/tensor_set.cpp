// Tensors written into a package: each stream byte at the tile address of
// every slice that covers it, into the segment of that tile there. Checked
// whole before anything changes, so that a refusal leaves nothing half set.

#include <vorn_package/tensors.hpp>

#include <algorithm>

#include "base/guard.hpp"
#include "operations/record_access.hpp"
#include "operations/tensor_checks.hpp"
#include "operations/tensor_files.hpp"
#include "operations/tensor_streams.hpp"

namespace vorn_package {
namespace {

// The first nonzero byte of a span, or npos.
std::size_t first_nonzero(std::span<const std::uint8_t> bytes) {
  auto at = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
  return at == bytes.end() ? std::string::npos : static_cast<std::size_t>(at - bytes.begin());
}

std::size_t last_nonzero(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = bytes.size(); i-- > 0;) {
    if (bytes[i]) return i;
  }
  return std::string::npos;
}

struct Write {
  Segment* segment;
  std::uint64_t segment_offset;  // where in the segment
  std::span<const std::uint8_t> bytes;
};

detail::Result<Application> set(Application app, std::span<const Tensor> tensors) {
  // Tiles' segments, mutable, first tile of a number.
  std::unordered_map<std::uint32_t, TileImage*> tiles;
  for (TileImage& t : app.tiles) tiles.try_emplace(t.physical_tile, &t);
  std::vector<Write> writes;
  for (const Tensor& tensor : tensors) {
    auto checked = detail::check_settable(detail::rec::App(app), TensorHeader{tensor.name, tensor.type, tensor.shape});
    if (!checked) return std::unexpected(checked.error());
    const TensorLayout& layout = *checked;
    const Binding* binding = nullptr;
    for (const auto* list : {&app.inputs, &app.weights}) {
      for (const Binding& b : *list) {
        if (!binding && b.name == tensor.name) binding = &b;
      }
    }
    if (tensor.data.size() != layout.bytes) {
      return detail::invalid("{}: the tensor holds {} bytes, its binding {}", detail::printable(tensor.name),
                             tensor.data.size(), layout.bytes);
    }
    const std::span<const std::uint8_t> stream(tensor.data);
    // Bytes no slice covers must be zero: they would be lost.
    std::uint64_t at = 0;
    const auto covers = detail::covers_of(detail::rec::BindingRef(*binding).slices());
    auto check_gap = [&](std::uint64_t begin, std::uint64_t end) -> std::expected<void, PackageError> {
      if (end <= begin) return {};
      const std::size_t i = first_nonzero(stream.subspan(begin, end - begin));
      if (i != std::string::npos) {
        return detail::invalid("{}: byte {} is {} but no slice covers it", detail::printable(tensor.name), begin + i,
                               stream[begin + i]);
      }
      return {};
    };
    for (const detail::Cover& c : covers) {
      if (auto ok = check_gap(at, c.begin); !ok) return std::unexpected(ok.error());
      at = c.end;
    }
    if (auto ok = check_gap(at, stream.size()); !ok) return std::unexpected(ok.error());
    // Every slice, replicas too: each of its bytes into the segment there.
    for (const RegionSlice& slice : binding->slices) {
      const std::uint64_t begin = slice.file_offset, end = std::min<std::uint64_t>(slice.file_offset + slice.size,
                                                                                     stream.size());
      if (begin >= end) continue;
      auto tile = tiles.find(slice.tile);
      std::vector<Segment*> segments;
      if (tile != tiles.end()) {
        for (Segment& s : tile->second->segments) segments.push_back(&s);
      }
      std::sort(segments.begin(), segments.end(), [](auto* a, auto* b) { return a->address < b->address; });
      std::uint64_t address = slice.tile_address, i = begin;
      while (i < end) {
        Segment* holder = nullptr;
        std::uint64_t next_start = UINT64_MAX;
        for (Segment* s : segments) {
          const std::uint64_t s_end = std::uint64_t{s->address} + s->memory_size;
          if (s->address <= address && address < s_end) holder = s;
          if (s->address > address) next_start = std::min<std::uint64_t>(next_start, s->address);
        }
        if (!holder) {
          // No segment here: only zeros may fall here.
          const std::uint64_t room = next_start - address;  // UINT64_MAX - address past the last segment
          const std::uint64_t stop = room >= end - i ? end : i + room;
          const std::size_t nz = first_nonzero(stream.subspan(i, stop - i));
          if (nz != std::string::npos) {
            return detail::invalid("{}: byte {} is {} and falls where no segment lies, on tile {} at 0x{:x}",
                                   detail::printable(tensor.name), i + nz, stream[i + nz], slice.tile, address + nz);
          }
          address += stop - i;
          i = stop;
          continue;
        }
        const std::uint64_t room = std::uint64_t{holder->address} + holder->memory_size - address;
        const std::uint64_t stop = room >= end - i ? end : i + room;
        writes.push_back({holder, address - holder->address, stream.subspan(i, stop - i)});
        address += stop - i;
        i = stop;
      }
    }
  }
  // All checked: write.
  for (const Write& w : writes) {
    std::vector<std::uint8_t>& data = w.segment->data;
    const std::size_t last = last_nonzero(w.bytes);
    // The part past the segment's data is its zero-filled tail: lengthened
    // only as far as a nonzero byte needs.
    const std::uint64_t needed = last == std::string::npos ? 0 : w.segment_offset + last + 1;
    if (needed > data.size()) data.resize(needed, 0);
    const std::uint64_t fits = data.size() > w.segment_offset ? std::min<std::uint64_t>(w.bytes.size(), data.size() - w.segment_offset) : 0;
    std::copy_n(w.bytes.begin(), fits, data.begin() + static_cast<std::ptrdiff_t>(w.segment_offset));
  }
  return app;
}

}  // namespace

std::expected<Application, PackageError> with_tensors(Application app, std::span<const Tensor> tensors) {
  return detail::guarded<detail::Result<Application>>([&] { return set(std::move(app), tensors); });
}

TensorCheck settable_tensor_check(const Application& app) {
  return detail::tensor_check(detail::rec::App(app), [](const auto& a, const TensorHeader& t) {
    return detail::check_settable(a, t);
  });
}

TensorCheck settable_tensor_check(const PackageView& app) {
  return detail::tensor_check(std::cref(app), [](const auto& a, const TensorHeader& t) {
    return detail::check_settable(a, t);
  });
}

}  // namespace vorn_package
