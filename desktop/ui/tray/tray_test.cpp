/*
 * Checks the tray's parts separately: the icon choice and the traffic display against in-memory
 * defaults, the rate texts, the rendered status images and the label. No tray icon is created. The
 * image test first calls tray_gui_app() for an offscreen application and then looks at pixels for
 * ink and colour. Tests that compare localized text set the language to English first, since that
 * setting is shared.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <set>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/ui/tray/menu_bar_controllers.h"
#include "desktop/ui/tray/status_item_renderer.h"
#include "desktop/ui/tray/tray_status_item.h"

namespace app {
namespace {

// QGuiApplication keeps referring to argc and argv, so they are static. The application is created
// on the first call, reused after that and never deleted.
QGuiApplication& tray_gui_app() {
  static int argc = 1;
  static char name[] = "app_tray_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    // The platform plugin is chosen during construction, so the variable has to be set before it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

TEST(MenuBarIcon, FortyOneChoicesAndAStoredChoiceThatNamesNoneReadsAsTheDefault) {
  auto options = all_menu_bar_icon_options();
  ASSERT_EQ(options.size(), 41u);
  // A set drops duplicates, so 41 entries in it prove that no two options share a raw value.
  std::set<std::string_view> raw;
  int sameInBothStates = 0;
  for (const auto& o : options) {
    raw.insert(o.rawValue);
    if (o.symbolName == o.connectedSymbolName) ++sameInBothStates;
  }
  EXPECT_EQ(raw.size(), 41u);
  EXPECT_EQ(sameInBothStates, 8);
  EXPECT_FALSE(menu_bar_icon_option("Lightning"));

  kit::InMemoryDefaults defaults;
  (void)defaults.set(AppMenuBarIconController::kMenuBarIconKey, std::string("bolt"));
  AppMenuBarIconController bolt(defaults);
  EXPECT_EQ(bolt.currentIcon().rawValue, "bolt");
  EXPECT_EQ(bolt.currentIcon().symbolFor(true), "bolt.fill");
  EXPECT_EQ(bolt.currentIcon().symbolFor(false), "bolt");
  // Neither text names an option. The controller then reads as the paperplane but leaves the
  // stored text as it was.
  for (const char* stored : {"", "Lightning"}) {
    (void)defaults.set(AppMenuBarIconController::kMenuBarIconKey, std::string(stored));
    AppMenuBarIconController icons(defaults);
    EXPECT_EQ(icons.currentIcon().rawValue, "paperplane") << stored;
    EXPECT_EQ(defaults.text(AppMenuBarIconController::kMenuBarIconKey)->value_or("?"), stored);
    int changes = 0;
    // Connected after construction, so only changes made by the setter are counted.
    QObject::connect(&icons, &AppMenuBarIconController::currentIconChanged, [&] { ++changes; });
    icons.setCurrentIcon(default_menu_bar_icon_option());  // already chosen: nothing written
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(defaults.text(AppMenuBarIconController::kMenuBarIconKey)->value_or("?"), stored);
  }
  // The defaults still hold "Lightning" from the loop, so this controller starts at the paperplane
  // and choosing "cat" is a real change that gets stored.
  AppMenuBarIconController icons(defaults);
  icons.setCurrentIconRawValue(QStringLiteral("cat"));
  EXPECT_EQ(defaults.text(AppMenuBarIconController::kMenuBarIconKey)->value_or(""), "cat");
  AppLanguageController::apply(kit::AppLanguagePreference::english);
  EXPECT_EQ(default_menu_bar_icon_option().title(), QStringLiteral("Paperplane (Default)"));
}

TEST(MenuBarTraffic, RatesPublishOnlyWhenTheyChangeAndStayZeroWhileOff) {
  kit::InMemoryDefaults defaults;
  MenuBarTrafficController traffic(defaults);
  // Running count of ratesChanged: 0 while off, 2 after the first update, still 2 for the same
  // rates, 4 after one rate changes, and 6 once switching off has zeroed both.
  int published = 0;
  QObject::connect(&traffic, &MenuBarTrafficController::ratesChanged, [&] { ++published; });
  // The display is off at first, so these rates are dropped and not kept for later.
  traffic.update(10, 20);
  EXPECT_EQ(traffic.uploadBytesPerSecond(), 0u);
  traffic.setEnabled(true);
  traffic.setEnabled(true);
  EXPECT_EQ(defaults.boolean(MenuBarTrafficController::kTrafficEnabledKey)->value_or(false), true);
  traffic.update(10, 20);
  EXPECT_EQ(published, 2);  // upload, then download
  traffic.update(10, 20);
  EXPECT_EQ(published, 2);
  traffic.update(11, 20);  // one changed: both assigned
  EXPECT_EQ(published, 4);
  traffic.setEnabled(false);
  EXPECT_EQ(traffic.uploadBytesPerSecond(), 0u);
  EXPECT_EQ(traffic.downloadBytesPerSecond(), 0u);
  EXPECT_EQ(defaults.boolean(MenuBarTrafficController::kTrafficEnabledKey)->value_or(true), false);
  traffic.resetRates();  // already zero: nothing
  EXPECT_EQ(published, 6);

  struct Case {
    std::uint64_t rate;
    const char* text;
  };
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
  // KB, and 1023.999 rounds to "1024.0". Bytes have no decimals, KB and MB one, GB two.
  const Case cases[] = {{0, "0 B/s"},           {1023, "1023 B/s"},        {1024, "1.0 KB/s"},
                        {1048575, "1024.0 KB/s"}, {1048576, "1.0 MB/s"},   {1073741824, "1.00 GB/s"}};
  for (const auto& c : cases) EXPECT_EQ(MenuBarTrafficFormatter::rateText(c.rate), QString(c.text)) << c.rate;
  EXPECT_EQ(MenuBarTrafficFormatter::uploadLine(2048), QStringLiteral("↑ 2.0 KB/s"));
  EXPECT_EQ(MenuBarTrafficFormatter::downloadLine(5), QStringLiteral("↓ 5 B/s"));
}

// True if a pixel in the area is not fully transparent. The area is in points and is scaled by the
// image's pixel ratio: at 2, QRectF(21, 9, 52, 9) covers x 42 to 145 and y 18 to 35. It must lie
// within the image, as pixel() needs valid coordinates.
bool has_ink(const QImage& image, QRectF points) {
  const double s = image.devicePixelRatio();
  for (int y = int(points.top() * s); y < int(points.bottom() * s); ++y)
    for (int x = int(points.left() * s); x < int(points.right() * s); ++x)
      if (qAlpha(image.pixel(x, y)) > 0) return true;
  return false;
}

TEST(StatusImage, SizesTemplatesAndTheUpdateDot) {
  (void)tray_gui_app();
  struct Case {
    bool badge;
    bool traffic;
    QSizeF size;
  };
  const Case cases[] = {{false, false, {18, 18}}, {true, false, {22, 18}}, {false, true, {74, 18}}, {true, true, {78, 18}}};
  for (const auto& c : cases) {
    auto image = MenuBarStatusRenderer::statusImage(&bundled_symbol, "paperplane", true, c.badge, c.traffic, 2048, 10);
    EXPECT_EQ(image.size, c.size);
    EXPECT_EQ(image.isTemplate, !c.badge);
    // The default scale is 2, so 74 points become 148 pixels.
    EXPECT_EQ(image.image.width(), int(c.size.width() * 2));
    EXPECT_TRUE(has_ink(image.image, QRectF(0, 0, 16, 18)));
  }
  // The dot keeps the accent colour at the icon column's top right.
  auto badged = MenuBarStatusRenderer::renderImage(&bundled_symbol, "bolt.fill", true, {QColor(0, 0, 0), QColor(255, 0, 0)});
  // The sampled pixel is (28, 7), which is the point (14, 3.5) at scale 2. The label is black and
  // the accent red here, so a strong red can only come from the dot.
  const QColor dot = badged.image.pixelColor(int((17 - 5.5 + 2.5) * 2), int(3.5 * 2));
  EXPECT_GT(dot.red(), 200);
  EXPECT_LT(dot.green(), 60);

  // An unknown symbol: an empty canvas of the right size, not a template;
  // with the traffic display both lines still show.
  auto unknown = MenuBarStatusRenderer::renderImage(&bundled_symbol, "no.such.symbol", false);
  EXPECT_EQ(unknown.size, QSizeF(18, 18));
  // Without a badge a known symbol would give a template, so this flag comes from the missing
  // symbol.
  EXPECT_FALSE(unknown.isTemplate);
  EXPECT_FALSE(has_ink(unknown.image, QRectF(0, 0, 18, 18)));
  auto lines = MenuBarStatusRenderer::statusImage(&bundled_symbol, "no.such.symbol", false, false, true, 0, 0);
  // The symbol's column stays empty, while the upper and lower 9 points to its right each hold a
  // rate line, even at zero rates.
  EXPECT_FALSE(has_ink(lines.image, QRectF(0, 0, 18, 18)));
  EXPECT_TRUE(has_ink(lines.image, QRectF(21, 0, 52, 9)));
  EXPECT_TRUE(has_ink(lines.image, QRectF(21, 9, 52, 9)));
  // Every choice is drawn by the application's own symbols, in both
  // states, with ink.
  for (const auto& option : all_menu_bar_icon_options()) {
    for (bool connected : {false, true}) {
      const auto name = option.symbolFor(connected);
      auto symbol = bundled_symbol(name, 15, 2);
      // Must be an ASSERT: the lines below dereference the optional.
      ASSERT_TRUE(symbol.has_value()) << name;
      EXPECT_EQ(symbol->size.height(), 15) << name;
      EXPECT_TRUE(has_ink(symbol->image, QRectF(QPointF(0, 0), symbol->image.size()))) << name;
    }
  }
  // The loop above draws at scale 2 only; these two cover scale 1.
  EXPECT_TRUE(bundled_symbol("paperplane", 15, 1).has_value());
  EXPECT_TRUE(bundled_symbol("paperplane.fill", 15, 1).has_value());
}

// accessibilityLabel() is static and takes the state as an argument, so the test needs neither a
// tray nor an application object.
TEST(StatusImage, TheLabelNamesTheStatusAndAnUpdateOnlyWhenThereIsOne) {
  AppLanguageController::apply(kit::AppLanguagePreference::english);
  TrayStatusItem::State state;
  state.statusTitle = QStringLiteral("Connected");
  EXPECT_EQ(TrayStatusItem::accessibilityLabel(state), QStringLiteral("Corvane \u00B7 Connected"));
  state.hasUpdate = true;
  EXPECT_EQ(TrayStatusItem::accessibilityLabel(state), QStringLiteral("Corvane \u00B7 Connected \u00B7 Update available"));
}

}  // namespace
}  // namespace app
