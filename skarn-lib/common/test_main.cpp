#include <gtest/gtest.h>

#include "skarn-lib/common/log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Tests read log lines through capture sinks; the console stays quiet
  // unless asked for.
  if (!std::getenv("SKARN_TEST_LOG")) skarn::log::set_console(false);
  return RUN_ALL_TESTS();
}
