#include "common/log_limiter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace udpdrv {
namespace {

using namespace std::chrono_literals;

// A line at `at` (ms after the start) of `site` from `sender`, and what the
// limiter says: "w" written, "w+N" written after N held back, "-" held back.
struct Step {
  int at;
  const char* site;
  const char* sender;
  const char* want;
};

TEST(LogLimiter, FewLinesPerSenderAndSiteEachIntervalAndSaysHowManyWereHeldBack) {
  const Step steps[] = {
      {0, "threw", "10.0.0.1", "w"},
      {1, "threw", "10.0.0.1", "w"},
      {2, "threw", "10.0.0.1", "-"},
      {3, "threw", "10.0.0.1", "-"},
      // Another sender, another site: windows of their own.
      {4, "threw", "10.0.0.2", "w"},
      {5, "unknown_id", "10.0.0.1", "w"},
      // Every sender together is held to the site's limit.
      {6, "threw", "10.0.0.3", "w"},
      {7, "threw", "10.0.0.4", "-"},
      // A new interval: the first line tells what was held back since.
      {1000, "threw", "10.0.0.1", "w+2"},
      {1001, "threw", "10.0.0.4", "w+1"},
      {1002, "threw", "10.0.0.1", "w"},
      {1003, "threw", "10.0.0.1", "-"},
      {2500, "threw", "10.0.0.1", "w+1"},
      {2501, "threw", "10.0.0.1", "w"},
  };
  LogLimiter limiter({.perSender = 2, .perSite = 4, .interval = 1000ms});
  const auto start = LogLimiter::Clock::now();
  for (const Step& s : steps) {
    auto v = limiter.admit(s.site, s.sender, start + std::chrono::milliseconds(s.at));
    std::string got = !v.write ? "-" : v.heldBack > 0 ? "w+" + std::to_string(v.heldBack) : "w";
    EXPECT_EQ(got, s.want) << "at " << s.at << " " << s.site << " " << s.sender;
  }
}

TEST(LogLimiter, ForgetsSendersPastItsBoundInsteadOfGrowing) {
  LogLimiter limiter({.perSender = 1, .perSite = 1000, .interval = 1000ms, .maxKeys = 8});
  const auto now = LogLimiter::Clock::now();
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(limiter.admit("threw", "10.0.0." + std::to_string(i), now).write);
  }
  // Forgotten with the rest: its window starts afresh.
  EXPECT_TRUE(limiter.admit("threw", "10.0.0.0", now).write);
}

}  // namespace
}  // namespace udpdrv
