/*
 * Checks level parsing, capture filtering and rate limiting through the public logging functions.
 * The capture tests install a ScopedCapture, log, then read its sink. Two of the limiter tests
 * call admit() with times of their own, so intervals pass without sleeping, while the flood test
 * goes through limited() and the real clock.
 */
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/log_rate_limit.h"

#include <gtest/gtest.h>

namespace skarn::log {
namespace {

TEST(Log, LevelSpellings) {
  for (auto [text, level] : {std::pair{"trace", Level::Trace}, {"debug", Level::Debug},
                             {"info", Level::Info}, {"warn", Level::Warn},
                             {"error", Level::Error}, {"off", Level::Off}}) {
    EXPECT_EQ(parse_level(text), level);
    EXPECT_EQ(level_name(level), text);
  }
  // Spellings match exactly: neither another case nor a longer word is accepted.
  EXPECT_FALSE(parse_level("Info"));
  EXPECT_FALSE(parse_level("warning"));
}

TEST(Log, CaptureHonoursThresholdAndTargets) {
  ScopedCapture capture(Level::Info);
  debug("skarn::config", "hidden {}", 1);
  info("skarn::config", "shown {}", 2);
  set_target_level("skarn::app", Level::Trace);
  trace("skarn::app::dispatcher", "deep {}", 3);
  // A target level covers whole path segments: "skarn::apple" begins with the text "skarn::app"
  // but is not below it, so the Info threshold still hides this line.
  trace("skarn::apple", "not covered");
  clear_target_levels();
  EXPECT_EQ(capture.sink().messages(), (std::vector<std::string>{"shown 2", "deep 3"}));
  auto line = capture.sink().find("deep");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->target, "skarn::app::dispatcher");
  EXPECT_EQ(line->level, Level::Trace);
}

TEST(Log, OffSilencesEverything) {
  ScopedCapture capture(Level::Off);
  error("skarn", "nothing");
  EXPECT_TRUE(capture.sink().messages().empty());
}

// One line per cause per interval; the lines held back are counted and
// told with the next one; causes do not hold each other back.
TEST(LogRateLimit, OneLinePerCausePerInterval) {
  using std::chrono::seconds;
  RateLimit limit(seconds(10));
  const auto t0 = RateLimit::Clock::time_point{} + seconds(1000);
  struct Step {
    const char* cause;
    seconds at;
    std::optional<std::uint64_t> admitted;
  };
  // For "emfile", the lines at 1 s and 9 s are held, so the one at 10 s reports 2. That restarts
  // the interval: 19 s is held, and 40 s reports 1. "reset" has its own entry and never reports a
  // held line.
  const Step steps[] = {
      {"emfile", seconds(0), 0},   {"emfile", seconds(1), std::nullopt}, {"reset", seconds(1), 0},
      {"emfile", seconds(9), std::nullopt}, {"emfile", seconds(10), 2},  {"emfile", seconds(19), std::nullopt},
      {"reset", seconds(30), 0},   {"emfile", seconds(40), 1},
  };
  for (const auto& s : steps) EXPECT_EQ(limit.admit(s.cause, t0 + s.at), s.admitted) << s.cause << " at " << s.at.count();
}

TEST(LogRateLimit, AFullTableLetsLinesThroughRatherThanLoseThem) {
  RateLimit limit(std::chrono::seconds(10));
  const auto now = RateLimit::Clock::now();
  // With one shared `now` no entry is ever an interval old, so the 257th cause finds 256 entries,
  // none can be dropped singly, and the whole table goes.
  for (std::size_t i = 0; i < RateLimit::kMaxCauses + 5; ++i) EXPECT_EQ(limit.admit(std::to_string(i), now), 0u);
  // The table was cleared to make room: an early cause goes out again.
  EXPECT_EQ(limit.admit("0", now), 0u);
}

TEST(LogRateLimit, AFloodWritesOneLineAtItsLevel) {
  ScopedCapture capture(Level::Trace);
  // An hour is far longer than the loop runs, so no second "emfile" line can become due.
  RateLimit limit(std::chrono::hours(1));
  for (int i = 0; i < 100; ++i) limited(limit, "emfile", Level::Warn, "skarn::test", "failed {}", i);
  limited(limit, "other", Level::Error, "skarn::test", "other failure");
  // The 99 held lines leave no debug line even at Trace, since their count is told only with the
  // next "emfile" line, and "other" has held none.
  const auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "failed 0");
  EXPECT_EQ(lines[0].level, Level::Warn);
  EXPECT_EQ(lines[1].message, "other failure");
  EXPECT_EQ(lines[1].level, Level::Error);
}

}  // namespace
}  // namespace skarn::log
