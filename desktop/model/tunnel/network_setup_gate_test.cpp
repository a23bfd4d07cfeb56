/*
 * Checks the gate's answer, the value it leaves stored and its log line over a table of cases,
 * each with fresh defaults and a fresh log.
 */
#include <gtest/gtest.h>

#include "desktop/model/tunnel/network_setup_gate.h"
#include "kit/core/testing.h"

namespace app {
namespace {

TEST(NetworkSetupGate, StoredSwitchOrPrivacyConsentDecides) {
  struct Row {
    const char* name;
    std::optional<kit::DefaultsValue> stored;
    bool accepted;
    bool required;
    bool written;  // what the switch holds afterwards
    const char* line;
  };
  // Values of another type are replaced, not converted: integer 1 without consent ends as false.
  // In the last two rows a stored boolean overrules consent, and existing stays 0 because it marks
  // only users let through by consent.
  const Row rows[] = {
      {"earlier user", std::nullopt, true, false, true, "required=0 existing=1"},
      {"new user", std::nullopt, false, true, false, "required=1 existing=0"},
      {"text flag", kit::DefaultsValue(std::string("true")), true, false, true, "required=0 existing=1"},
      {"integer flag", kit::DefaultsValue(std::int64_t{1}), false, true, false, "required=1 existing=0"},
      {"finished", kit::DefaultsValue(true), false, false, true, "required=0 existing=0"},
      {"not finished", kit::DefaultsValue(false), true, true, false, "required=1 existing=0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kit::testing::CapturedLog log;
    kit::InMemoryDefaults defaults;
    if (row.stored) (void)defaults.set(kNetworkSetupCompletedKey, *row.stored);
    EXPECT_EQ(evaluateNetworkSetupGate(defaults, row.accepted), row.required);
    // Read back as a boolean, which shows that the text and integer values were overwritten.
    EXPECT_EQ(defaults.boolean(kNetworkSetupCompletedKey).value(), std::optional<bool>(row.written));
    EXPECT_TRUE(log.contains(std::string("stage=networkSetup gate ") + row.line));
  }
}

}  // namespace
}  // namespace app
