// The bindings' streams on hand-made packages: which slice's byte counts,
// holes and zero-filled tails, setting bytes back (tails lengthened only as
// far as needed), records and views alike; element values; the files'
// round trips.

#include <gtest/gtest.h>

#include <cmath>

#include <vorn_package/vorn_package.hpp>

namespace vorn_package {
namespace {

std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
  return v;
}

// Two tiles. Tile 0: a segment at 0x1000 of 16 bytes holding 8 (the rest its
// zero-filled tail). Tile 1: a segment at 0x2000 of 8 bytes, all held.
Application two_tiles() {
  Application app;
  app.tiles = {TileImage{.physical_tile = 0, .segments = {Segment{0x1000, 16, counting(8, 1), 6}}},
               TileImage{.physical_tile = 1, .segments = {Segment{0x2000, 8, counting(8, 101), 6}}}};
  // w: 24 bytes as u8 [24]: bytes 0-7 from tile 0's data, 4-11 again on tile
  // 1 (a replica: the first slice wins), nothing for 12-15 (a hole), 16-23
  // from tile 0's tail.
  app.weights = {Binding{.name = "w",
                         .dtype = "u8",
                         .shape = {24},
                         .slices = {{0, 0x1000, 0, 8}, {1, 0x2000, 4, 8}, {0, 0x1008, 16, 8}}}};
  return app;
}

TEST(Tensors, StreamsTakeTheFirstSliceAndZerosElsewhere) {
  const Application app = two_tiles();
  auto tensors = binding_tensors(app);
  ASSERT_TRUE(tensors) << tensors.error().message();
  ASSERT_EQ(tensors->size(), 1u);
  const BindingTensor& w = (*tensors)[0];
  EXPECT_EQ(w.tiles, 2u);
  std::vector<std::uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 105, 106, 107, 108, 0, 0, 0, 0};
  expected.resize(24, 0);
  EXPECT_EQ(w.tensor->data, expected);
  EXPECT_EQ(w.tensor->shape, (std::vector<std::uint64_t>{24}));
}

TEST(Tensors, LayoutsSayWhyTheyAreFlat) {
  struct Case {
    std::string dtype;
    std::vector<std::uint32_t> shape;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"f32", {2, 3}, std::nullopt},
      {"bf16", {12}, std::nullopt},
      {"q4", {48}, "unknown dtype 'q4'"},
      {"f32", {2, 2}, "shape 2x2 of f32 is 16 bytes, its slices hold 24"},
      {"u64", {}, "shape scalar of u64 is 8 bytes, its slices hold 24"},
  };
  for (const Case& c : cases) {
    const Binding b{.name = "t", .dtype = c.dtype, .shape = c.shape, .slices = {{0, 0, 0, 24}}};
    const TensorLayout layout = tensor_layout(b);
    EXPECT_EQ(layout.flat_because, c.why) << c.dtype;
    EXPECT_EQ(layout.bytes, 24u);
    if (c.why) {
      EXPECT_EQ(layout.shape, (std::vector<std::uint64_t>{24}));
    }
  }
}

TEST(Tensors, SettingWritesEveryReplicaAndLengthensTailsOnlyAsNeeded) {
  const Application app = two_tiles();
  std::vector<std::uint8_t> values(24, 0);
  for (std::size_t i = 0; i < 12; ++i) values[i] = static_cast<std::uint8_t>(200 + i);
  values[17] = 9;  // into tile 0's tail at 0x1009: its data grows to 10 bytes
  auto changed = with_tensors(app, std::vector<Tensor>{{"w", ElementType::U8, {24}, values}});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->tiles[0].segments[0].data,
            (std::vector<std::uint8_t>{200, 201, 202, 203, 204, 205, 206, 207, 0, 9}));
  EXPECT_EQ(changed->tiles[1].segments[0].data,
            (std::vector<std::uint8_t>{204, 205, 206, 207, 208, 209, 210, 211}));
  auto back = binding_tensors(*changed);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].tensor->data, values);
  // Refusals, and nothing changed by one.
  auto hole = values;
  hole[13] = 1;
  EXPECT_EQ(with_tensors(app, std::vector<Tensor>{{"w", ElementType::U8, {24}, hole}}).error().message(),
            "w: byte 13 is 1 but no slice covers it");
  Application beyond = app;
  beyond.weights[0].slices.push_back({1, 0x3000, 24, 4});  // no segment there
  beyond.weights[0].shape = {28};
  auto far = values;
  far.resize(28, 0);
  EXPECT_TRUE(with_tensors(beyond, std::vector<Tensor>{{"w", ElementType::U8, {28}, far}}));  // zeros fit anywhere
  far[26] = 5;
  EXPECT_EQ(with_tensors(beyond, std::vector<Tensor>{{"w", ElementType::U8, {28}, far}}).error().message(),
            "w: byte 26 is 5 and falls where no segment lies, on tile 1 at 0x3002");
  EXPECT_EQ(with_tensors(app, std::vector<Tensor>{{"w", ElementType::I8, {24}, values}}).error().message(),
            "w: the tensor is i8 24, its binding u8 24");
}

TEST(Tensors, ElementValues) {
  const std::uint8_t half_one[] = {0x00, 0x3c}, half_min[] = {0x01, 0x00}, bf16_two[] = {0x00, 0x40},
                     half_inf[] = {0x00, 0xfc}, i64_minus[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(element_value(ElementType::F16, half_one), 1.0);
  EXPECT_EQ(element_value(ElementType::F16, half_min), std::ldexp(1.0, -24));
  EXPECT_EQ(element_value(ElementType::F16, half_inf), -HUGE_VAL);
  EXPECT_EQ(element_value(ElementType::BF16, bf16_two), 2.0);
  EXPECT_EQ(element_value(ElementType::I64, i64_minus), -1.0);
  EXPECT_EQ(element_value(ElementType::Bool, i64_minus), 1.0);
}

TEST(Tensors, FilesRoundTrip) {
  const std::vector<Tensor> tensors = {
      {"a", ElementType::F32, {2, 3}, counting(24)},
      {"scalar", ElementType::I64, {}, counting(8)},
      {"empty", ElementType::U16, {0, 4}, {}},
      {"bits", ElementType::BF16, {2}, counting(4)},
  };
  for (TensorFileKind kind : {TensorFileKind::Npz, TensorFileKind::Safetensors}) {
    auto bytes = write_tensor_file(tensors, kind);
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto back = read_tensor_file(*bytes, kind);
    ASSERT_TRUE(back) << back.error().message();
    auto expected = tensors;
    if (kind == TensorFileKind::Npz) expected[3].type = ElementType::U16;  // numpy has no bf16: its bits
    EXPECT_EQ(*back, expected);
  }
  auto npy = write_tensor_file(std::span(tensors).first(1), TensorFileKind::Npy);
  ASSERT_TRUE(npy);
  EXPECT_EQ(npy->size() % 64, 24u);  // the data start at a multiple of 64, as numpy's
  auto back = read_tensor_file(*npy, TensorFileKind::Npy);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].data, tensors[0].data);
  EXPECT_FALSE(write_tensor_file(tensors, TensorFileKind::Npy));
  // Every truncation of a file is refused, never read past its end.
  for (TensorFileKind kind : {TensorFileKind::Npz, TensorFileKind::Safetensors, TensorFileKind::Npy}) {
    auto file = write_tensor_file(kind == TensorFileKind::Npy ? std::span(tensors).first(1) : std::span(tensors), kind);
    ASSERT_TRUE(file);
    for (std::size_t n = 0; n < file->size(); ++n) {
      auto cut = read_tensor_file(std::span(*file).first(n), kind);
      ASSERT_FALSE(cut) << n;
      EXPECT_EQ(cut.error().message().find('\n'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vorn_package
