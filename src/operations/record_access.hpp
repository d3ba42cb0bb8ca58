// The records seen through the interface of their views (views.hpp): the
// consistency rules, tile images and report synthesis are written once, as
// templates over that interface, and instantiated for records and for views.
// Everything here is inline and holds a pointer: no copies, no cost.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <vorn_package/records.hpp>
#include <vorn_package/views.hpp>

namespace vorn_package::detail::rec {

// Each element is read through an Adapter built from it on the fly, so the list itself holds one
// pointer and copying it is as cheap as copying that pointer.
template <class Adapter, class Record>
class List {
 public:
  explicit List(const std::vector<Record>& v) noexcept : v_(&v) {}
  std::size_t size() const noexcept { return v_->size(); }
  bool empty() const noexcept { return v_->empty(); }
  // Each call wraps element i in a fresh Adapter; i must be below size(), since the vector is
  // indexed without a check.
  Adapter operator[](std::size_t i) const noexcept { return Adapter((*v_)[i]); }
  // The iterators hold this List's address and an index, starting at 0 for begin() and at size()
  // for end().
  IndexIterator<List, Adapter> begin() const noexcept { return {this, 0}; }
  IndexIterator<List, Adapter> end() const noexcept { return {this, size()}; }

 private:
  // The vector is borrowed. It must outlive the List and every Adapter taken from it, and it must
  // not grow meanwhile, because each Adapter points at one of its elements.
  const std::vector<Record>* v_;
};

using Numbers = std::span<const std::uint32_t>;

// Holds the record; to_record() hands it back, as a view's makes a copy.
template <class Record>
class Ref {
 public:
  // Only the address is kept, so the record must outlive this wrapper and every List or span taken
  // from it.
  explicit Ref(const Record& r) noexcept : r_(&r) {}
  const Record& to_record() const noexcept { return *r_; }

 protected:
  const Record* r_;
};

// The Adapter is named by the caller and the Record type is deduced. For example,
// list_of<Segment>(tile.segments) yields a List<Segment, vorn_package::Segment>.
template <class Adapter, class Record>
List<Adapter, Record> list_of(const std::vector<Record>& v) noexcept {
  return List<Adapter, Record>(v);
}

// The base names vorn_package::Segment in full because this struct's own name, Segment, hides it
// inside this namespace.
struct Segment : Ref<vorn_package::Segment> {
  using Ref::Ref;
  std::uint32_t address() const noexcept { return r_->address; }
  std::uint32_t memory_size() const noexcept { return r_->memory_size; }
  // The span views the record's own bytes, so it is valid only as long as the record is alive and
  // its data is unchanged.
  std::span<const std::uint8_t> data() const noexcept { return r_->data; }
};

struct Tile : Ref<TileImage> {
  using Ref::Ref;
  std::uint32_t physical_tile() const noexcept { return r_->physical_tile; }
  // The list is built anew on each call and points into this record's segments vector.
  auto segments() const noexcept { return list_of<Segment>(r_->segments); }
};

struct Slice : Ref<RegionSlice> {
  using Ref::Ref;
  std::uint32_t tile() const noexcept { return r_->tile; }
  std::uint32_t tile_address() const noexcept { return r_->tile_address; }
  std::uint64_t file_offset() const noexcept { return r_->file_offset; }
  std::uint64_t size() const noexcept { return r_->size; }
};

struct BindingRef : Ref<Binding> {
  using Ref::Ref;
  std::string_view name() const noexcept { return r_->name; }
  std::string_view dtype() const noexcept { return r_->dtype; }
  // Shape and the batch-end accessors below hand out spans over the record's uint32_t fields
  // without copying them.
  Numbers shape() const noexcept { return r_->shape; }
  auto slices() const noexcept { return list_of<Slice>(r_->slices); }
};

struct ConfigWrite : Ref<DeviceConfigWrite> {
  using Ref::Ref;
  std::uint32_t offset() const noexcept { return r_->offset; }
};

struct Step : Ref<ProfileStep> {
  using Ref::Ref;
  std::uint32_t local_index() const noexcept { return r_->local_index; }
};

struct Plan : Ref<TileProfilePlan> {
  using Ref::Ref;
  std::uint32_t physical_tile() const noexcept { return r_->physical_tile; }
  auto steps() const noexcept { return list_of<Step>(r_->steps); }
};

struct Symbol : Ref<DebugSymbol> {
  using Ref::Ref;
  std::string_view name() const noexcept { return r_->name; }
};

struct Region : Ref<DebugRegion> {
  using Ref::Ref;
  std::uint32_t physical_tile() const noexcept { return r_->physical_tile; }
  std::uint32_t address() const noexcept { return r_->address; }
  std::uint32_t size() const noexcept { return r_->size; }
  std::string_view name() const noexcept { return r_->name; }
};

struct Page : Ref<HostPage> {
  using Ref::Ref;
  std::uint32_t index() const noexcept { return r_->index; }
  std::uint64_t size() const noexcept { return r_->size; }
};

struct HostSliceRef : Ref<HostSlice> {
  using Ref::Ref;
  std::uint32_t page() const noexcept { return r_->page; }
  std::uint64_t page_offset() const noexcept { return r_->page_offset; }
  std::uint64_t size() const noexcept { return r_->size; }
};

struct Call : Ref<HostCall> {
  using Ref::Ref;
  std::string_view name() const noexcept { return r_->name; }
  std::uint32_t invocations() const noexcept { return r_->invocations; }
  // Inputs and outputs are each a list of HostSliceRef over the call's own vectors. Both use the
  // same adapter, since both hold HostSlice records.
  auto inputs() const noexcept { return list_of<HostSliceRef>(r_->inputs); }
  auto outputs() const noexcept { return list_of<HostSliceRef>(r_->outputs); }
  Numbers input_batch_ends() const noexcept { return r_->input_batch_ends; }
  Numbers output_batch_ends() const noexcept { return r_->output_batch_ends; }
};

struct Exchange : Ref<HostExchange> {
  using Ref::Ref;
  std::uint32_t command_page() const noexcept { return r_->command_page; }
  std::uint64_t command_offset() const noexcept { return r_->command_offset; }
  auto pages() const noexcept { return list_of<Page>(r_->pages); }
  Numbers attach_order() const noexcept { return r_->attach_order; }
  auto calls() const noexcept { return list_of<Call>(r_->calls); }
};

struct App : Ref<Application> {
  using Ref::Ref;
  auto tiles() const noexcept { return list_of<Tile>(r_->tiles); }
  auto inputs() const noexcept { return list_of<BindingRef>(r_->inputs); }
  auto outputs() const noexcept { return list_of<BindingRef>(r_->outputs); }
  auto weights() const noexcept { return list_of<BindingRef>(r_->weights); }
  // A single record rather than a list, so it is wrapped directly and points at the application's
  // own host_exchange member.
  Exchange host_exchange() const noexcept { return Exchange(r_->host_exchange); }
  auto device_config_writes() const noexcept { return list_of<ConfigWrite>(r_->device_config_writes); }
  // Like every list accessor here, this returns a List by value, and its elements stay valid only
  // while the Application behind this App is alive.
  auto profile_tiles() const noexcept { return list_of<Plan>(r_->profile_tiles); }
  auto debug_symbols() const noexcept { return list_of<Symbol>(r_->debug_symbols); }
  auto debug_regions() const noexcept { return list_of<Region>(r_->debug_regions); }
};

}  // namespace vorn_package::detail::rec
