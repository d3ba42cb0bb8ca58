// The owned readers' decode of one message: framing, root, header check and
// the walk of everything after it, under the read budget. The whole decode
// runs inside the caller's catch boundary, since Cap'n Proto raises its
// errors lazily from the getters.
#pragma once

#include <cstdint>
#include <span>

#include <capnp/serialize.h>

#include <vorn_package/error.hpp>
#include <vorn_package/format.hpp>
#include <vorn_package/reader_options.hpp>
#include <vorn_package/records.hpp>
#include <vorn_package/views.hpp>

#include "codec/framing.hpp"
#include "codec/read_walk.hpp"

namespace vorn_package::detail {

template <class Root, class Record, class Header, class Body>
Record decode_message(std::span<const std::uint8_t> input, Header header, Body body) {
  Budget budget(input.size());
  Framed framed = frame_message(input, budget);
  capnp::FlatArrayMessageReader message(framed.words, capnp_reader_options());
  Decode mode{budget};
  Record record;
  located(mode, framed.words, input.size(), [&] {
    auto root = message.getRoot<Root>();
    header(root, mode);
    body(root, mode, record);
  });
  return record;
}

}  // namespace vorn_package::detail
