// Parts made ahead of their writer: the same parts in the same order with
// any number of threads, a second pass from the start, a failure met in
// its turn, and a writer that stops early.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorn_package/jobs.hpp>

#include "demo/made_ahead.hpp"

namespace {

std::string part(std::size_t i) {
  if (i == 37) throw std::runtime_error("part 37 cannot be made");
  return std::string(i % 7 + 1, static_cast<char>('a' + i % 26));
}

class MadeAheadTest : public testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override { vorn_package::set_jobs(GetParam()); }
  void TearDown() override { vorn_package::set_jobs(0); }
};

TEST_P(MadeAheadTest, PartsComeInOrderPassAfterPass) {
  cli::MadeAhead<std::string> ahead(30, 3, part);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < 30; ++i) ASSERT_EQ(ahead(i), part(i)) << "pass " << pass << ", part " << i;
  }
  // Asked out of turn, it starts again there.
  EXPECT_EQ(ahead(12), part(12));
  EXPECT_EQ(ahead(13), part(13));
  EXPECT_EQ(ahead(5), part(5));
}

TEST_P(MadeAheadTest, AFailureIsMetInItsTurn) {
  cli::MadeAhead<std::string> ahead(60, 4, part);
  for (std::size_t i = 0; i < 37; ++i) ASSERT_EQ(ahead(i), part(i));
  EXPECT_THROW(
      {
        try {
          ahead(37);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "part 37 cannot be made");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(ahead(38), part(38));
}

TEST_P(MadeAheadTest, AWriterThatStopsEarlyLeavesNothingRunning) {
  for (std::size_t stop_at : {0, 1, 10}) {
    cli::MadeAhead<std::string> ahead(1000, 2, part);
    for (std::size_t i = 0; i < stop_at; ++i) ASSERT_EQ(ahead(i), part(i));
  }  // each destroyed with its maker waiting for room
}

INSTANTIATE_TEST_SUITE_P(Threads, MadeAheadTest, testing::Values(1u, 2u, 5u));

}  // namespace
