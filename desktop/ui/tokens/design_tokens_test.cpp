/*
 * Checks the token tables, the spring formulas and the object that publishes them as maps. The
 * first tests call the free functions directly; the last drives DesignTokens through its setters
 * and counts the signals. Some expected numbers repeat the tables, such as 180 ms; others are
 * compared within a tolerance or against each other.
 */
#include "desktop/ui/tokens/design_tokens.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace app::ui {
namespace {

TEST(ColourTokens, OpacitiesMultiplyIntoTheBaseAndFollowTheAppearance) {
  struct Case {
    ColourToken token;
    double alpha;
  };
  // The expected alpha equals the token's opacity because these bases are opaque; tileFill has a
  // translucent base and is checked separately below.
  const Case cases[] = {{colours::subtleFill, 0.06},      {colours::hoverFill, 0.12},   {colours::selectionFill, 0.16},
                        {colours::secondaryTint32, 0.32}, {colours::blackTint12, 0.12}, {colours::whiteTint82, 0.82},
                        {colours::accentTeal, 1.0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(resolve(c.token, Appearance::light).alphaF(), c.alpha, 0.005) << c.token.name;
    EXPECT_NEAR(resolve(c.token, Appearance::dark).alphaF(), c.alpha, 0.005) << c.token.name;
  }
  // rgb() leaves alpha out, so this shows that the channels themselves change with the appearance.
  EXPECT_NE(resolve(colours::subtleFill, Appearance::light).rgb(), resolve(colours::subtleFill, Appearance::dark).rgb());
  EXPECT_EQ(resolve(colours::blackTint12, Appearance::dark), resolve(colours::blackTint12Alt, Appearance::dark));
  EXPECT_EQ(resolve(colours::hoverFill, Appearance::light), resolve(colours::neutralFill, Appearance::light));
  // The quaternary fill keeps its own translucency.
  EXPECT_LT(resolve(colours::tileFill, Appearance::light).alphaF(), 0.2);
}

TEST(MotionTokens, EveryNameOnceAndReduceMotionMeansNoAnimation) {
  std::set<std::string> names;
  for (const auto& token : all_motion_tokens()) {
    // insert() reports false for a name already in the set, so a duplicate fails with its name.
    EXPECT_TRUE(names.insert(std::string(token.name)).second) << token.name;
    auto reduced = qt_motion(token, true);
    EXPECT_EQ(reduced.durationMs, 0) << token.name;
    // Holds for pulse too, whose endless looping must not survive reduced motion.
    EXPECT_EQ(reduced.loops, 1) << token.name;
  }
  EXPECT_EQ(names.size(), 9u);
  EXPECT_EQ(qt_motion(motion::standardEaseOut, false).durationMs, 180);
  EXPECT_EQ(qt_motion(motion::quickEaseOut, false).durationMs, 160);
  EXPECT_EQ(qt_motion(motion::press, false).durationMs, 120);
  auto pulse = qt_motion(motion::pulse, false);
  EXPECT_EQ(pulse.durationMs, 1200);
  EXPECT_EQ(pulse.loops, -1);
  EXPECT_EQ(find_motion_token("gentleSpring")->responseSeconds, 0.42);
  EXPECT_EQ(find_motion_token("bounce"), nullptr);
}

TEST(MotionTokens, SpringsPlayTheirSettlingTimeAndOvershoot) {
  // The stiffer, less damped toggle overshoots visibly; the panel's
  // springs barely do and glide in.
  auto toggle = qt_motion(motion::toggle, false);
  EXPECT_EQ(toggle.easing.type(), QEasingCurve::OutBack);
  double peak = 0;
  // Values above 1 are past the target. The two ends are left out, as the curve is at 0 and 1
  // there; for damping 0.72 the peak is about 0.038.
  for (int i = 1; i < 100; ++i) peak = std::max(peak, toggle.easing.valueForProgress(i / 100.0) - 1);
  EXPECT_NEAR(peak, spring_overshoot(0.72), 0.005);
  EXPECT_EQ(qt_motion(motion::standardSpring, false).easing.type(), QEasingCurve::OutQuart);
  // A longer response or lighter damping settles later.
  EXPECT_GT(qt_motion(motion::gentleSpring, false).durationMs, qt_motion(motion::standardSpring, false).durationMs);
  // Both have a response of 0.3 s, so damping alone decides: 0.72 gives about 458 ms, 0.88 about
  // 375 ms.
  EXPECT_GT(toggle.durationMs, qt_motion(motion::disclosure, false).durationMs);
  EXPECT_NEAR(spring_settling_seconds(0.32, 0.86), 0.409, 0.01);
  EXPECT_EQ(spring_overshoot(1.0), 0);
}

TEST(DesignTokensObject, MapsChangeTogetherWithTheAppearanceAndMotionSetting) {
  DesignTokens tokens;
  int changes = 0;
  QObject::connect(&tokens, &DesignTokens::tokensChanged, [&] { ++changes; });
  EXPECT_EQ(tokens.colours().size(), 13);
  EXPECT_EQ(tokens.colour(QStringLiteral("selectionFill")), resolve(colours::selectionFill, Appearance::light));
  EXPECT_FALSE(tokens.colour(QStringLiteral("nope")).isValid());
  tokens.setDark(true);
  // The repeated value must be ignored, or the count below would be 2.
  tokens.setDark(true);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(tokens.colour(QStringLiteral("selectionFill")), resolve(colours::selectionFill, Appearance::dark));
  EXPECT_EQ(tokens.motion().value("standardEaseOut").toMap().value("duration").toInt(), 180);
  tokens.setReduceMotion(true);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(tokens.motion().value("standardEaseOut").toMap().value("duration").toInt(), 0);
}

}  // namespace
}  // namespace app::ui
