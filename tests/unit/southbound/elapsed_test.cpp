// The elapsed-time text of the device probe: whole milliseconds, fraction dropped, never negative.
#include "daemon/southbound/elapsed.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvo::southbound {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The text for an instant `ago` before the call, with the range it may take given the time the
// call itself takes.
void expect_elapsed(Clock::duration ago) {
  const auto start = Clock::now() - ago;
  const auto low = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const std::string text = elapsed_ms_string(start);
  const auto high = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
  const long long got = std::stoll(text);
  EXPECT_GE(got, low.count()) << text;
  EXPECT_LE(got, high.count()) << text;
}

TEST(ElapsedMsString, WholeMillisecondsWithoutSeparators) {
  expect_elapsed(250900us);   // "250": the fraction is dropped, not rounded
  expect_elapsed(1234567ms);  // no thousands separator
  expect_elapsed(0ms);
}

TEST(ElapsedMsString, AnInstantInTheFutureGivesZero) {
  EXPECT_EQ(elapsed_ms_string(Clock::now() + 1h), "0");
}

}  // namespace
}  // namespace brenvo::southbound
