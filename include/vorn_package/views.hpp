#pragma once

// Reading in place. A view reads a package or a profile report where its
// bytes lie, without copying them into records: open() checks the whole
// message once (framing, header, every pointer, text and enumerant, in the
// order the owned readers decode them), and every accessor afterwards is
// infallible and cheap. Texts are std::string_view and segment data
// std::span into the viewed bytes.
//
// Every view in a caller's hands comes from an open() that checked it:
// element views and lists are made only by the views above them (their
// constructors from raw readers take a key only the library holds), so an
// accessor never meets a pointer, text or enumerant that was not checked.
// A default-constructed element view reads as an empty record.
//
// Lifetimes: the viewed bytes (a MappedFile, say) must outlive the view, and
// the view must outlive every view, span and string_view obtained from it.
// Moving a view keeps what was obtained from it valid.
//
// to_record() makes an owned copy; like any copy of a record it can only
// fail by exhausting memory (std::bad_alloc). The operations that return
// std::expected report that as an error instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <capnp/any.h>
#include <capnp/list.h>

#include <vorn_package/error.hpp>
#include <vorn_package/export.hpp>
#include <vorn_package/records.hpp>

namespace vorn_package {

template <class View>
class ViewList;
template <class T>
class NumberList;
class StructView;
class PackageView;
class ProfileReportView;

// The key to making a view from a raw reader: only the library's views hold
// one, so every view was checked by the open() it came from.
class ViewKey {
  ViewKey() = default;
  template <class View>
  friend class ViewList;
  template <class T>
  friend class NumberList;
  friend class StructView;
  friend class PackageView;
  friend class ProfileReportView;
};

// Random-access iterator over anything indexable that makes its elements on
// demand.
template <class Range, class Value>
class IndexIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using reference = Value;
  using pointer = void;

  IndexIterator() = default;
  IndexIterator(const Range* range, std::size_t index) noexcept : range_(range), index_(index) {}
  Value operator*() const noexcept { return (*range_)[index_]; }
  Value operator[](difference_type n) const noexcept { return (*range_)[index_ + static_cast<std::size_t>(n)]; }
  IndexIterator& operator++() noexcept { ++index_; return *this; }
  IndexIterator operator++(int) noexcept { auto copy = *this; ++index_; return copy; }
  IndexIterator& operator--() noexcept { --index_; return *this; }
  IndexIterator operator--(int) noexcept { auto copy = *this; --index_; return copy; }
  IndexIterator& operator+=(difference_type n) noexcept { index_ += static_cast<std::size_t>(n); return *this; }
  IndexIterator& operator-=(difference_type n) noexcept { index_ -= static_cast<std::size_t>(n); return *this; }
  friend IndexIterator operator+(IndexIterator it, difference_type n) noexcept { return it += n; }
  friend IndexIterator operator+(difference_type n, IndexIterator it) noexcept { return it += n; }
  friend IndexIterator operator-(IndexIterator it, difference_type n) noexcept { return it -= n; }
  friend difference_type operator-(const IndexIterator& a, const IndexIterator& b) noexcept {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) noexcept { return a.index_ == b.index_; }
  friend auto operator<=>(const IndexIterator& a, const IndexIterator& b) noexcept { return a.index_ <=> b.index_; }

 private:
  const Range* range_ = nullptr;
  std::size_t index_ = 0;
};

// A list of structures, each seen through View.
template <class View>
class ViewList {
 public:
  ViewList() = default;
  ViewList(ViewKey, capnp::AnyList::Reader list) noexcept : list_(list.as<capnp::List<capnp::AnyStruct>>()) {}
  std::size_t size() const noexcept { return list_.size(); }
  bool empty() const noexcept { return size() == 0; }
  View operator[](std::size_t i) const noexcept { return View(ViewKey{}, list_[static_cast<unsigned>(i)]); }
  View front() const noexcept { return (*this)[0]; }
  View back() const noexcept { return (*this)[size() - 1]; }
  IndexIterator<ViewList, View> begin() const noexcept { return {this, 0}; }
  IndexIterator<ViewList, View> end() const noexcept { return {this, size()}; }

 private:
  capnp::List<capnp::AnyStruct>::Reader list_;
};

// A list of numbers.
template <class T>
class NumberList {
 public:
  NumberList() = default;
  NumberList(ViewKey, capnp::AnyList::Reader list) noexcept : list_(list.as<capnp::List<T>>()) {}
  std::size_t size() const noexcept { return list_.size(); }
  bool empty() const noexcept { return size() == 0; }
  T operator[](std::size_t i) const noexcept { return list_[static_cast<unsigned>(i)]; }
  IndexIterator<NumberList, T> begin() const noexcept { return {this, 0}; }
  IndexIterator<NumberList, T> end() const noexcept { return {this, size()}; }
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

 private:
  typename capnp::List<T>::Reader list_;
};

using U32Views = NumberList<std::uint32_t>;

// Every record view holds a reader of its structure; two views of the same
// structure are interchangeable.
class VORN_PACKAGE_EXPORT StructView {
 public:
  StructView() = default;
  StructView(ViewKey, capnp::AnyStruct::Reader reader) noexcept : reader_(reader) {}

 protected:
  // For the views' accessors, which make the views beneath them.
  static ViewKey key() noexcept { return {}; }
  capnp::AnyStruct::Reader reader_;
};

class VORN_PACKAGE_EXPORT SegmentView : public StructView {
 public:
  using StructView::StructView;
  std::uint32_t address() const noexcept;
  std::uint32_t memory_size() const noexcept;
  std::span<const std::uint8_t> data() const noexcept;  // into the viewed bytes
  std::uint32_t flags() const noexcept;
  Segment to_record() const;
};
using SegmentViews = ViewList<SegmentView>;

class VORN_PACKAGE_EXPORT TileView : public StructView {
 public:
  using StructView::StructView;
  std::uint32_t physical_tile() const noexcept;
  std::uint32_t entry_point() const noexcept;
  std::uint32_t command_address() const noexcept;
  std::uint32_t diagnostic_address() const noexcept;
  SegmentViews segments() const noexcept;
  TileImage to_record() const;
};
using TileViews = ViewList<TileView>;

class VORN_PACKAGE_EXPORT RegionSliceView : public StructView {
 public:
  using StructView::StructView;
  std::uint32_t tile() const noexcept;
  std::uint32_t tile_address() const noexcept;
  std::uint64_t file_offset() const noexcept;
  std::uint64_t size() const noexcept;
  RegionSlice to_record() const;
};
using RegionSliceViews = ViewList<RegionSliceView>;

class VORN_PACKAGE_EXPORT BindingView : public StructView {
 public:
  using StructView::StructView;
  std::string_view name() const noexcept;
  std::string_view dtype() const noexcept;
  U32Views shape() const noexcept;
  RegionSliceViews slices() const noexcept;
  Binding to_record() const;
};
using BindingViews = ViewList<BindingView>;

class VORN_PACKAGE_EXPORT EntryPointView : public StructView {
 public:
  using StructView::StructView;
  std::string_view name() const noexcept;
  std::uint32_t command() const noexcept;
  std::uint32_t external_syncs() const noexcept;
  EntryPoint to_record() const;
};
using EntryPointViews = ViewList<EntryPointView>;

class VORN_PACKAGE_EXPORT DeviceConfigWriteView : public StructView {
 public:
  using StructView::StructView;
  std::uint32_t offset() const noexcept;
  std::uint32_t value() const noexcept;
  DeviceConfigWrite to_record() const;
};
using DeviceConfigWriteViews = ViewList<DeviceConfigWriteView>;

class VORN_PACKAGE_EXPORT DebugSymbolView : public StructView {
 public:
  using StructView::StructView;
  std::string_view name() const noexcept;
  std::uint32_t address() const noexcept;
  DebugSymbol to_record() const;
};
using DebugSymbolViews = ViewList<DebugSymbolView>;

class VORN_PACKAGE_EXPORT DebugRegionView : public StructView {
 public:
  using StructView::StructView;
  std::uint32_t physical_tile() const noexcept;
  std::uint32_t address() const noexcept;
  std::uint32_t size() const noexcept;
  std::string_view name() const noexcept;
  DebugRegion to_record() const;
};
using DebugRegionViews = ViewList<DebugRegionView>;

class VORN_PACKAGE_EXPORT HostPageView : public StructView {
 public:
  using StructView::StructView;
  std::uint32_t index() const noexcept;
  std::uint64_t size() const noexcept;
  HostPage to_record() const;
};
using HostPageViews = ViewList<HostPageView>;

class VORN_PACKAGE_EXPORT HostSliceView : public StructView {
 public:
  using StructView::StructView;
  std::uint32_t page() const noexcept;
  std::uint64_t page_offset() const noexcept;
  std::uint64_t file_offset() const noexcept;
  std::uint64_t size() const noexcept;
  HostSlice to_record() const;
};
using HostSliceViews = ViewList<HostSliceView>;

class VORN_PACKAGE_EXPORT HostCallView : public StructView {
 public:
  using StructView::StructView;
  std::string_view name() const noexcept;
  std::uint32_t command() const noexcept;
  std::uint32_t phases() const noexcept;
  HostSliceViews inputs() const noexcept;
  HostSliceViews outputs() const noexcept;
  std::uint32_t invocations() const noexcept;
  U32Views input_batch_ends() const noexcept;
  U32Views output_batch_ends() const noexcept;
  HostCall to_record() const;
};
using HostCallViews = ViewList<HostCallView>;

class VORN_PACKAGE_EXPORT HostExchangeView : public StructView {
 public:
  using StructView::StructView;
  std::uint32_t startup_mark() const noexcept;
  std::uint32_t command_page() const noexcept;
  std::uint64_t command_offset() const noexcept;
  HostPageViews pages() const noexcept;
  U32Views attach_order() const noexcept;
  HostCallViews calls() const noexcept;
  HostExchange to_record() const;
};

class VORN_PACKAGE_EXPORT ProfileMetadataView : public StructView {
 public:
  using StructView::StructView;
  std::string_view name() const noexcept;
  std::string_view value() const noexcept;
  ProfileMetadata to_record() const;
};
using ProfileMetadataViews = ViewList<ProfileMetadataView>;

class VORN_PACKAGE_EXPORT ProfileExchangeActivityView : public StructView {
 public:
  using StructView::StructView;
  ProfileExchangeActivityKind kind() const noexcept;
  std::uint32_t start_cycle() const noexcept;
  std::uint32_t end_cycle() const noexcept;
  ProfileExchangeActivity to_record() const;
};
using ProfileExchangeActivityViews = ViewList<ProfileExchangeActivityView>;

// A planned step, in a package's plan or in a report's sample: both schemas
// lay the step out alike.
class VORN_PACKAGE_EXPORT ProfileStepView : public StructView {
 public:
  using StructView::StructView;
  std::uint32_t local_index() const noexcept;
  std::uint32_t phase() const noexcept;
  std::uint32_t epoch() const noexcept;
  std::string_view operation() const noexcept;
  ProfileStepKind kind() const noexcept;
  std::string_view kernel() const noexcept;
  ProfileMetadataViews metadata() const noexcept;
  ProfileExchangeActivityViews exchange_activities() const noexcept;
  std::uint32_t exchange_event_cycles() const noexcept;
  ProfileStep to_record() const;
};
using ProfileStepViews = ViewList<ProfileStepView>;

class VORN_PACKAGE_EXPORT TileProfilePlanView : public StructView {
 public:
  using StructView::StructView;
  std::uint32_t physical_tile() const noexcept;
  ProfileStepViews steps() const noexcept;
  TileProfilePlan to_record() const;
};
using TileProfilePlanViews = ViewList<TileProfilePlanView>;

class VORN_PACKAGE_EXPORT CycleSampleView : public StructView {
 public:
  using StructView::StructView;
  ProfileStepView step() const noexcept;
  std::uint32_t start_cycle() const noexcept;
  std::uint32_t end_cycle() const noexcept;
  // end_cycle - start_cycle modulo 2^32: a counter that wrapped counts right.
  std::uint32_t cycles() const noexcept { return end_cycle() - start_cycle(); }
  CycleSample to_record() const;
};
using CycleSampleViews = ViewList<CycleSampleView>;

class VORN_PACKAGE_EXPORT TileProfileView : public StructView {
 public:
  using StructView::StructView;
  std::uint32_t physical_tile() const noexcept;
  CycleSampleViews samples() const noexcept;
  TileProfile to_record() const;
};
using TileProfileViews = ViewList<TileProfileView>;

namespace detail {
struct ViewState;
}

// An application package read in place. open() fails exactly where
// Application::read would fail while decoding (the same error), and does not
// check the consistency rules: validate() does, with the same messages in the
// same order. It copies nothing, except that a span not aligned to 8 bytes is
// copied once (the view then owns the copy), and it does not touch the pages
// of segment data. Its work on a message whose pointers share objects is
// bounded like the reader's memory (the read budget of format.hpp), with the
// same Capnp error of kind Overloaded.
class VORN_PACKAGE_EXPORT PackageView {
 public:
  [[nodiscard]] static std::expected<PackageView, PackageError> open(std::span<const std::uint8_t> bytes);

  PackageView(PackageView&&) noexcept;
  PackageView& operator=(PackageView&&) noexcept;
  ~PackageView();

  // The same results as the records' operations on to_application():
  [[nodiscard]] std::expected<void, PackageError> validate() const;
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, PackageError> tile_image(std::uint32_t physical_tile) const;
  [[nodiscard]] std::expected<ProfileReport, PackageError> profile_report(std::span<const std::uint8_t> runtime_output,
                                                                          std::uint64_t clock_hz) const;
  // The records, decoded (not validated).
  [[nodiscard]] std::expected<Application, PackageError> to_application() const;

  std::string_view compiler_version() const noexcept;
  TileViews tiles() const noexcept;
  BindingViews inputs() const noexcept;
  BindingViews outputs() const noexcept;
  BindingViews weights() const noexcept;
  HostExchangeView host_exchange() const noexcept;
  EntryPointViews entry_points() const noexcept;
  DeviceConfigWriteViews device_config_writes() const noexcept;
  TileProfilePlanViews profile_tiles() const noexcept;
  DebugSymbolViews debug_symbols() const noexcept;
  DebugRegionViews debug_regions() const noexcept;

  // The message's bytes: in the span given to open(), or in the view's own
  // aligned copy of it.
  std::span<const std::uint8_t> message_bytes() const noexcept;

 private:
  PackageView(std::unique_ptr<detail::ViewState> state, capnp::AnyStruct::Reader root) noexcept;
  std::unique_ptr<detail::ViewState> state_;
  capnp::AnyStruct::Reader root_;
};

// A profile report read in place, in the same way: open() fails exactly where
// ProfileReport::read would fail while decoding.
class VORN_PACKAGE_EXPORT ProfileReportView {
 public:
  [[nodiscard]] static std::expected<ProfileReportView, PackageError> open(std::span<const std::uint8_t> bytes);

  ProfileReportView(ProfileReportView&&) noexcept;
  ProfileReportView& operator=(ProfileReportView&&) noexcept;
  ~ProfileReportView();

  std::uint32_t schema_version() const noexcept;  // 1 to 5
  std::uint64_t clock_hz() const noexcept;
  TileProfileViews tiles() const noexcept;
  // The records, decoded.
  [[nodiscard]] std::expected<ProfileReport, PackageError> to_report() const;

  std::span<const std::uint8_t> message_bytes() const noexcept;

  // Another view of the same checked bytes, with a reader of its own, for
  // another thread: threads that read through one view share its count of
  // the words read and slow each other down. Checks nothing again; valid
  // while this view lives.
  [[nodiscard]] std::expected<ProfileReportView, PackageError> another_reader() const;

 private:
  ProfileReportView(std::unique_ptr<detail::ViewState> state, capnp::AnyStruct::Reader root) noexcept;
  std::unique_ptr<detail::ViewState> state_;
  capnp::AnyStruct::Reader root_;
};

// The extent of a binding's byte stream, from its view.
VORN_PACKAGE_EXPORT std::uint64_t binding_size(const BindingView& binding) noexcept;
// The extent of a tile's load image, from its view (records.hpp).
VORN_PACKAGE_EXPORT std::optional<TileExtent> tile_extent(const TileView& tile) noexcept;

}  // namespace vorn_package
