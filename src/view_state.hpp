// What a view owns: the framed message (in place, or the one aligned copy of
// an unaligned input) and Cap'n Proto's reader of it. Held behind a pointer,
// so that moving a view leaves every reader obtained from it valid.
#pragma once

#include <span>

#include <capnp/serialize.h>

#include <vorn_package/vorn_package.hpp>

#include "framing.hpp"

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

}  // namespace vorn_package::detail
