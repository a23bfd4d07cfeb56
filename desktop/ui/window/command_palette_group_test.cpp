// Which group's nodes the command palette offers and what it knows of it.
#include "desktop/ui/window/command_palette_group.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace app {
namespace {

// Builds a group as a profile summary would hold it, with memberCount taken from the list so that
// the two agree.
kit::ProxyGroupConfigurationSummary palette_test_group(std::string name, std::string type,
                                                       std::vector<std::string> members) {
  kit::ProxyGroupConfigurationSummary group;
  group.name = std::move(name);
  group.type = std::move(type);
  group.members = std::move(members);
  group.memberCount = static_cast<std::int64_t>(group.members.size());
  return group;
}

TEST(CommandPaletteGroup, PicksTheFirstSelectGroupElseTheFirst) {
  const auto manual = [](const std::string&) { return kit::ProxySelectionMode::manual; };
  // No profile and, below, a profile without groups both give an empty map.
  EXPECT_TRUE(command_palette_group(std::nullopt, {}, manual, {}).isEmpty());
  kit::ProfileConfigurationSummary summary;
  EXPECT_TRUE(command_palette_group(summary, {}, manual, {}).isEmpty());

  // "Auto" comes first but is no select group. "Main" wins over "Other" by order, and its capital
  // "Select" shows that case is ignored.
  summary.proxyGroups = {palette_test_group("Auto", "url-test", {"a", "b"}),
                         palette_test_group("Main", "Select", {"a", "b", "c"}),
                         palette_test_group("Other", "select", {"x"})};
  auto group = command_palette_group(summary, {}, manual, {});
  EXPECT_EQ(group.value("name").toString(), "Main");
  EXPECT_EQ(group.value("members").toStringList(), QStringList({"a", "b", "c"}));
  EXPECT_EQ(group.value("selected").toString(), "") << "no live state: no node is current";
  EXPECT_EQ(group.value("mode").toString(), "manual");

  // No select group here, so the first one is taken.
  summary.proxyGroups = {palette_test_group("Auto", "url-test", {"a"}), palette_test_group("Fallback", "fallback", {})};
  EXPECT_EQ(command_palette_group(summary, {}, manual, {}).value("name").toString(), "Auto");
}

TEST(CommandPaletteGroup, LiveSelectionModeAndLatencyTest) {
  kit::ProfileConfigurationSummary summary;
  summary.proxyGroups = {palette_test_group("Main", "select", {"a", "b"})};
  // Answers "fastest" for "Main" only, so the mode below also proves that modeOf was asked with
  // the chosen group's name.
  const auto fastest = [](const std::string& name) {
    return name == "Main" ? kit::ProxySelectionMode::fastest : kit::ProxySelectionMode::manual;
  };
  // Live members replace the profile's; an empty live list does not.
  std::map<std::string, kit::ProxySelectionState> selections{{"Main", {std::string("c"), {"c", "d"}}}};
  // The profile lists a and b, the live state c and d with c selected. The live side must win for
  // both, and "Main" in the last set marks a running latency test.
  auto group = command_palette_group(summary, selections, fastest, {"Main"});
  EXPECT_EQ(group.value("members").toStringList(), QStringList({"c", "d"}));
  EXPECT_EQ(group.value("selected").toString(), "c");
  EXPECT_EQ(group.value("mode").toString(), "fastest");
  EXPECT_TRUE(group.value("isTestingLatency").toBool());

  // A selected member with an empty list: the names return to the profile's a and b, while the
  // live selection "b" is kept.
  selections["Main"] = {std::string("b"), {}};
  // A latency test running for another group must not mark this one.
  group = command_palette_group(summary, selections, fastest, {"Other"});
  EXPECT_EQ(group.value("members").toStringList(), QStringList({"a", "b"}));
  EXPECT_EQ(group.value("selected").toString(), "b");
  EXPECT_FALSE(group.value("isTestingLatency").toBool());
}

}  // namespace
}  // namespace app
