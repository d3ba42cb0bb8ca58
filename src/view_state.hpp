// What a view owns: the framed message (in place, or the one aligned copy of
// an unaligned input) and Cap'n Proto's reader of it. Held behind a pointer,
// so that moving a view leaves every reader obtained from it valid.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include <capnp/serialize.h>

#include <vorn_package/vorn_package.hpp>

#include "framing.hpp"
#include "walk.hpp"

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
  auto root = state->message.getRoot<Root>();
  Check mode{budget};
  walk(root, mode);
  return {std::move(state), capnp::AnyStruct::Reader(root)};
}

}  // namespace vorn_package::detail
