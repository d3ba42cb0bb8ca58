// What the views share: a top-level view's state (the framed message, in
// place or in the one aligned copy of an unaligned input, and Cap'n Proto's
// reader of it, held behind a pointer so that moving a view leaves every
// reader obtained from it valid), the check its open() runs, and the decode
// of one checked structure behind every element view's to_record().
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <capnp/any.h>
#include <capnp/blob.h>
#include <capnp/serialize.h>

#include <vorn_package/error.hpp>
#include <vorn_package/format.hpp>
#include <vorn_package/reader_options.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/views.hpp>

#include "base/fault_guard.hpp"
#include "codec/framing.hpp"
#include "codec/read_walk.hpp"

namespace vorn_package::detail {

struct ViewState {
  ViewState(std::span<const std::uint8_t> input, Budget& budget)
      : framed(frame_message(input, budget)), message(framed.words, capnp_reader_options()), input_bytes(input.size()) {}

  // Another reader of the bytes `of` holds, which stay its (they must
  // outlive this state).
  struct Borrowed {};
  ViewState(const ViewState& of, Borrowed)
      : framed{.words = of.framed.words}, message(framed.words, capnp_reader_options()), input_bytes(of.input_bytes) {}

  std::span<const std::uint8_t> bytes() const noexcept {
    auto b = framed.words.asBytes();
    return {b.begin(), b.size()};
  }

  Framed framed;
  capnp::FlatArrayMessageReader message;
  std::size_t input_bytes;  // sets the budget of a later full decode
};

// The root of a message open() checked, as another reader of the same bytes
// reads it: bytes that changed since give nothing to read, and the change is
// noted, as the views' accessors do.
inline capnp::AnyStruct::Reader root_of_checked(capnp::MessageReader& message, const void* bytes) noexcept {
  try {
    return message.getRoot<capnp::AnyStruct>();
  } catch (...) {
    note_changed_bytes(bytes);
    return {};
  }
}

// Frames the bytes and checks the message with `walk(root, mode)` in check
// mode; what a view keeps afterwards: its state and its root.
template <class Root, class Walk>
std::pair<std::unique_ptr<ViewState>, capnp::AnyStruct::Reader> checked(std::span<const std::uint8_t> bytes,
                                                                        Walk walk) {
  Budget budget(bytes.size());
  auto state = std::make_unique<ViewState>(bytes, budget);
  Check mode{budget};
  mode.message = state->framed.words;
  typename Root::Reader root;
  located(mode, state->framed.words, bytes.size(), [&] {
    root = state->message.template getRoot<Root>();
    walk(root, mode);
  });
  return {std::move(state), capnp::AnyStruct::Reader(root)};
}

// Decodes one structure that open() has checked: nothing can fail but
// memory, and the caller asked for this record, so no budget applies.
template <class Record, class Reader, class Walk>
Record decode_checked(Reader reader, Walk walk) {
  Budget unlimited(SIZE_MAX);
  Decode mode{unlimited};
  Record record{};
  walk(reader, mode, record);
  return record;
}

inline std::string_view text_of(capnp::Text::Reader t) noexcept { return {t.begin(), t.size()}; }

// Reads what a structure's pointer leads to (a text, a list, a structure)
// for an accessor, which cannot fail: open() checked that pointer. Bytes
// that changed since (a mapped file rewritten in place by another process)
// can make Cap'n Proto's getter throw all the same; the accessor then
// answers empty and the change is noted against the mapping that holds the
// structure (MappedFile::check_unchanged), instead of an exception ending
// the process from a noexcept accessor.
template <class Read>
auto read_behind(capnp::AnyStruct::Reader structure, Read read) noexcept -> decltype(read()) {
  try {
    return read();
  } catch (...) {
    note_changed_bytes(structure.getDataSection().begin());
    return {};
  }
}

// A list behind a pointer, for an accessor, as read_behind() reads it. A
// long list sets a reader to much work (and a renderer to much memory per
// element), so before one is answered the file it was mapped from is asked
// whether it changed: bytes rewritten in place can announce a list of 2^29
// elements over anything, even over nothing (elements of no size), and the
// reader would spend its memory on them before its final check. A file's
// modification time changes before its new bytes can be read.
template <class Views, class Read>
Views read_list(capnp::AnyStruct::Reader structure, ViewKey key, Read read) noexcept {
  constexpr std::size_t kLong = 1 << 14;
  try {
    const capnp::AnyList::Reader list = read();
    if (list.size() > kLong && mapping_changed_at(structure.getDataSection().begin())) {
      note_changed_bytes(structure.getDataSection().begin());
      return {};
    }
    return Views(key, list);
  } catch (...) {
    note_changed_bytes(structure.getDataSection().begin());
    return {};
  }
}

// An enumerant for an accessor: open() checked that it is one the schema
// names, so callers index tables by it. Bytes changed since may hold any
// value: it is then noted as a change, and the first enumerant answered.
template <class Enum>
Enum enumerant_of(capnp::AnyStruct::Reader structure, std::uint16_t value, std::size_t count) noexcept {
  if (value < count) return static_cast<Enum>(value);
  note_changed_bytes(structure.getDataSection().begin());
  return static_cast<Enum>(0);
}

}  // namespace vorn_package::detail
