// Hostile inputs, each decoded in a child process under a memory limit: the
// decode must return a PackageError within a second, growing the process's
// peak memory by no more than the decode bound (8 x input + 16 MiB).
#include <cstring>
#include <string>

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "fixtures.hpp"
#include "package/writer.hpp"
#include <vorn_package/profile.capnp.h>

using namespace vorn_package;

namespace {

using child_process::kSanitized;

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t v) {
  std::memcpy(bytes.data() + offset, &v, 4);
}

// A package whose segment data pointers all share one blob.
std::vector<std::uint8_t> shared_blob_package(std::size_t blob_bytes, unsigned references) {
  namespace s = application_capnp;
  capnp::MallocMessageBuilder message(static_cast<unsigned>(blob_bytes / 8 + 3 * references + 64));
  auto root = message.initRoot<s::Application>();
  root.setSchemaVersion(5);
  root.setTarget("vorn21");
  root.setTileMemoryBase(0x4c000);
  root.setTileMemorySize(0x9c000);
  auto segments = root.initTiles(1)[0].initSegments(references);
  segments[0].initData(static_cast<unsigned>(blob_bytes));
  kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  capnp::FlatArrayMessageReader reader(words);
  fixtures::share_first_pointer(words, reader.getRoot<s::Application>().getTiles()[0].getSegments());
  return {words.asBytes().begin(), words.asBytes().end()};
}

// A report whose samples all share one step with a large text.
std::vector<std::uint8_t> shared_step_report(std::size_t text_bytes, unsigned references) {
  namespace s = profile_capnp;
  capnp::MallocMessageBuilder message(static_cast<unsigned>(text_bytes / 8 + 10 * references + 64));
  auto root = message.initRoot<s::Profile>();
  root.setSchemaVersion(5);
  auto samples = root.initTiles(1)[0].initSamples(references);
  samples[0].initStep().initOperation(static_cast<unsigned>(text_bytes));
  kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  capnp::FlatArrayMessageReader reader(words);
  fixtures::share_first_pointer(words, reader.getRoot<s::Profile>().getTiles()[0].getSamples());
  return {words.asBytes().begin(), words.asBytes().end()};
}

struct Hostile {
  const char* what;
  std::vector<std::uint8_t> input;
  bool report;  // decode as a profile report instead of a package
};

TEST(Hostile, DecodesFailFastWithinTheMemoryBound) {
  std::vector<Hostile> cases;
  {
    std::vector<std::uint8_t> b(64, 0);
    put_u32(b, 4, 1u << 28);  // one segment of 2^28 words announced in 64 bytes
    cases.push_back({"64 bytes announcing 2^28 words", b, false});
    cases.push_back({"64 bytes announcing 2^28 words (report)", b, true});
  }
  {
    std::vector<std::uint8_t> b(4 + 4 * 512 + 4 + 8 * 512, 0);
    put_u32(b, 0, 511);
    for (int i = 0; i < 512; ++i) put_u32(b, 4 + 4 * i, 1);
    cases.push_back({"512-segment table", b, false});
  }
  {
    // A chain of 100 structures, each pointing at the next.
    std::vector<std::uint64_t> words = {0x0001000200000000ull};  // root: 2 data words, 1 pointer
    for (int i = 0; i < 100; ++i) {
      words.push_back(5);  // schema_version 5
      words.push_back(0);
      words.push_back(0x0001000200000000ull);
    }
    words.push_back(0);
    std::vector<std::uint8_t> b(8 + 8 * words.size(), 0);
    put_u32(b, 4, static_cast<std::uint32_t>(words.size()));
    std::memcpy(b.data() + 8, words.data(), 8 * words.size());
    cases.push_back({"nesting deeper than 64", b, false});
    cases.push_back({"nesting deeper than 64 (report)", b, true});
  }
  cases.push_back({"1 MB of pointers sharing one blob", shared_blob_package(256 << 10, 30000), false});
  cases.push_back({"1 MB of samples sharing one step", shared_step_report(256 << 10, 20000), true});

  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t bound = 8 * c.input.size() + (16u << 20);
    // The owned reader, then a view: both must fail, with the same error.
    auto o = child_process::run(
        [&] {
          auto outcome = [](const auto& result) { return result ? std::string("decoded") : result.error().message(); };
          if (c.report) {
            return outcome(ProfileReport::read(c.input)) + " | " + outcome(fixtures::report_through_view(c.input));
          }
          return outcome(Application::read(c.input)) + " | " + outcome(fixtures::read_through_view(c.input));
        },
        bound);
    EXPECT_TRUE(o.exited);
    const std::size_t bar = o.text.find(" | ");
    ASSERT_NE(bar, std::string::npos) << o.text;
    EXPECT_NE(o.text.substr(0, bar), "decoded");
    EXPECT_EQ(o.text.substr(0, bar), o.text.substr(bar + 3));
    // Sanitizers slow the decode and keep freed memory in quarantine: there
    // only the outcome and a looser time are checked.
    EXPECT_LT(o.seconds, kSanitized ? 10.0 : 1.0);
    if (!kSanitized) {
      EXPECT_LE(o.peak_growth_bytes, bound);
      if (c.input.size() > 500000) {
        EXPECT_LT(o.peak_growth_bytes, 32u << 20);
      }
    }
    std::printf("[ hostile  ] %-42s input %8zu B  peak +%9zu B  (bound %9zu B)  %.3f s\n", c.what, c.input.size(),
                o.peak_growth_bytes, bound, o.seconds);
  }
}

}  // namespace
