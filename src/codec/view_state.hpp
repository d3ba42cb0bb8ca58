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

#include "codec/framing.hpp"
#include "codec/read_walk.hpp"

namespace vorn_package::detail {

struct ViewState {
  ViewState(std::span<const std::uint8_t> input, Budget& budget)
      : framed(frame_message(input, budget)), message(framed.words, capnp_reader_options()), input_bytes(input.size()) {}

  std::span<const std::uint8_t> bytes() const noexcept {
    auto b = framed.words.asBytes();
    return {b.begin(), b.size()};
  }

  Framed framed;
  capnp::FlatArrayMessageReader message;
  std::size_t input_bytes;  // sets the budget of a later full decode
};

// Frames the bytes and checks the message with `walk(root, mode)` in check
// mode; what a view keeps afterwards: its state and its root.
template <class Root, class Walk>
std::pair<std::unique_ptr<ViewState>, capnp::AnyStruct::Reader> checked(std::span<const std::uint8_t> bytes,
                                                                        Walk walk) {
  Budget budget(bytes.size());
  auto state = std::make_unique<ViewState>(bytes, budget);
  Check mode{budget};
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

}  // namespace vorn_package::detail
