#include "skarn-lib/common/log.h"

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
  EXPECT_FALSE(parse_level("Info"));
  EXPECT_FALSE(parse_level("warning"));
}

TEST(Log, CaptureHonoursThresholdAndTargets) {
  ScopedCapture capture(Level::Info);
  debug("skarn::config", "hidden {}", 1);
  info("skarn::config", "shown {}", 2);
  set_target_level("skarn::app", Level::Trace);
  trace("skarn::app::dispatcher", "deep {}", 3);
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

}  // namespace
}  // namespace skarn::log
