// The tray panel's rules and its visibility tracker (offscreen).
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/ui/panel/menu_bar_visibility.h"
#include "desktop/ui/panel/panel_logic.h"
#include "desktop/ui/panel/panel_rules.h"

namespace app::ui {
namespace {

// Leaves both ports at the struct's defaults, which the expected address ending in 7890 relies on.
kit::LocalProxySettings proxy_settings(bool loopback, bool lan) {
  kit::LocalProxySettings settings;
  settings.loopbackProxyEnabled = loopback;
  settings.allowLAN = lan;
  return settings;
}

// Runs the rule over six combinations of engine, loopback switch and LAN sharing. The three
// enabled flags must agree in each row, and a hint is expected exactly where the commands are
// disabled.
TEST(PanelLocalProxyRows, TheProxyCommandFollowsTheEngineTheLoopbackProxyAndLanSharing) {
  struct Case {
    const char* name;
    bool tun, loopback, lan;
    bool enabled;
    const char* hint;
    bool details;
  };
  // The first row is the telling one: the loopback switch alone does not help without TUN, and the
  // hint names the engine rather than the switch. The last two rows show that LAN sharing is
  // enough with either engine.
  const Case cases[] = {
      {"transparent, loopback on, LAN off", false, true, false, false, "Switch to TUN to use the local proxy.", false},
      {"transparent, everything off", false, false, false, false, "Switch to TUN to use the local proxy.", false},
      {"tun, loopback off, LAN off", true, false, false, false, "Turn on the local proxy in Settings › Network.", false},
      {"tun, loopback on", true, true, false, true, "", false},
      {"transparent, LAN on", false, false, true, true, "", true},
      {"tun, loopback off, LAN on", true, false, true, true, "", true},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    const PanelLocalProxyRows rows = panel_local_proxy_rows({c.tun, proxy_settings(c.loopback, c.lan), "192.168.1.20"});
    EXPECT_EQ(rows.isLocalProxyAvailable, c.enabled);
    EXPECT_EQ(rows.copyProxyCommandEnabled, c.enabled);
    EXPECT_EQ(rows.clearProxyCommandEnabled, c.enabled);
    EXPECT_EQ(rows.copyProxyCommandHint.toStdString(), c.hint);
    EXPECT_EQ(rows.lanDetailsVisible, c.details);
    // Checked in rows with hidden details too, because the rule fills in the address whatever the
    // visibility.
    EXPECT_EQ(rows.lanAddress.toStdString(), "192.168.1.20:7890");
  }
}

// Covers both sources of the terminal command, then goes through PanelLogic to check how a QML map
// becomes settings.
TEST(PanelLocalProxyRows, TheTerminalCommandFallsBackToOneLineOfExportsForTheTwoPorts) {
  kit::LocalProxySettings settings = proxy_settings(true, false);
  // With default ports the settings produce a command of their own, and the rule must hand it on
  // unchanged.
  EXPECT_EQ(panel_terminal_proxy_command(settings).toStdString(), *settings.shellEnvironmentCommand());
  // Ports the settings refuse: the panel's own line, with those ports.
  settings.mixedPort = 80;
  settings.socksPort = 81;
  // Guards the next expectation: if the settings accepted these ports, the fallback line would not
  // be used and the comparison would fail for a misleading reason.
  ASSERT_FALSE(settings.shellEnvironmentCommand().ok());
  EXPECT_EQ(panel_terminal_proxy_command(settings).toStdString(),
            "export HTTP_PROXY=http://127.0.0.1:80; export HTTPS_PROXY=http://127.0.0.1:80; "
            "export ALL_PROXY=socks5h://127.0.0.1:81; export http_proxy=\"$HTTP_PROXY\"; "
            "export https_proxy=\"$HTTPS_PROXY\"; export all_proxy=\"$ALL_PROXY\"; "
            "export NO_PROXY=localhost,127.0.0.1,::1; export no_proxy=\"$NO_PROXY\"");
  PanelLogic logic;
  // Compares against the constant itself, so the command's wording can change without touching
  // this test.
  EXPECT_EQ(logic.clearProxyCommand().toStdString(), kit::LocalProxySettings::clearShellEnvironmentCommand);
  // The map the views hand over: ports out of range keep the defaults.
  const QVariantMap map{{"allowLAN", true}, {"mixedPort", 70000}, {"socksPort", 7999}};
  // The panel's clear item reads the same rows: off with the local proxy.
  EXPECT_FALSE(logic.localProxyRows("tun", {}, "10.0.0.4").value("clearProxyCommandEnabled").toBool());
  // The map has no loopback key, which reads as false, so it is allowLAN alone that enables the
  // command here.
  EXPECT_TRUE(logic.localProxyRows("tun", map, "10.0.0.4").value("clearProxyCommandEnabled").toBool());
  // Port 70000 is out of range, so the default 7890 must appear in the command instead.
  EXPECT_TRUE(logic.terminalProxyCommand(map).contains(QStringLiteral("127.0.0.1:7890")));
  // The guide is built from the same converted settings, so it has to show the default port as
  // well.
  EXPECT_TRUE(logic.lanGuide(map, QStringLiteral("10.0.0.4")).contains(QStringLiteral("10.0.0.4:7890")));
}

TEST(PanelNotices, TheFirstMatchWinsAndSubscriptionAlertsAreSevereOrWarnings) {
  struct Case {
    const char* name;
    // Filled by position in the rows below. A new field in the middle of PanelNoticeInputs would
    // shift their values, so additions belong at the end.
    PanelNoticeInputs in;
    PanelNoticeKind kind;
    const char* symbol;
    const char* title;
    const char* section;
  };
  // Several rows set two or more conditions at once to pin the order of precedence: no profile,
  // failed connection, engine switch, listener, subscription. The rest set a single alert to check
  // its severity and title, and "normal" must produce no notice at all.
  const Case cases[] = {
      {"no profile beats a failure", {0, true, "boom", "expired", "x"}, PanelNoticeKind::noProfile, "doc.badge.plus",
       "No profile yet", "profiles"},
      {"a failure beats an expired subscription", {1, true, "DNS unreachable", "expired", "x"},
       PanelNoticeKind::connectionFailure, "exclamationmark.triangle.fill", "Could not connect", "overview"},
      {"used up", {1, false, "", "trafficUsedUp", "0 B left"}, PanelNoticeKind::subscriptionSevere,
       "exclamationmark.octagon.fill", "Subscription traffic is used up", "profiles"},
      {"expired", {1, false, "", "expired", "expired"}, PanelNoticeKind::subscriptionSevere,
       "exclamationmark.octagon.fill", "Subscription has expired", "profiles"},
      {"running low", {1, false, "", "trafficLow", "2 GB left"}, PanelNoticeKind::subscriptionWarning,
       "exclamationmark.triangle.fill", "Subscription traffic is running low", "profiles"},
      {"expires soon", {1, false, "", "expiringSoon", "3 days"}, PanelNoticeKind::subscriptionWarning,
       "exclamationmark.triangle.fill", "Subscription expires soon", "profiles"},
      {"nothing to say", {2, false, "", "normal", ""}, PanelNoticeKind::none, "", "", ""},
      {"engine switch went back", {1, false, "", "expired", "expired", "TUN could not start: x"},
       PanelNoticeKind::engineSwitchFailure, "exclamationmark.triangle.fill", "Network engine not switched",
       "overview"},
      {"a failure before the engine switch", {1, true, "DNS unreachable", "", "", "TUN could not start: x"},
       PanelNoticeKind::connectionFailure, "exclamationmark.triangle.fill", "Could not connect", "overview"},
      {"a port that is taken, over a subscription alert", {1, false, "", "expired", "x", "", "Port 7890 is in use"},
       PanelNoticeKind::listenerFailure, "exclamationmark.triangle.fill", "Local proxy is off", "settings:network"},
      {"the engine switch before the port", {1, false, "", "", "", "TUN could not start: x", "Port 7890 is in use"},
       PanelNoticeKind::engineSwitchFailure, "exclamationmark.triangle.fill", "Network engine not switched",
       "overview"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PanelNotice notice = choose_panel_notice(c.in);
    EXPECT_EQ(notice.kind, c.kind);
    // The symbol tells severe subscription alerts, drawn as an octagon, from warnings, drawn as a
    // triangle.
    EXPECT_EQ(notice.symbol.toStdString(), c.symbol);
    EXPECT_EQ(notice.title.toStdString(), c.title);
    EXPECT_EQ(notice.section.toStdString(), c.section);
  }
  // The failure shows the state's own text unchanged.
  EXPECT_EQ(choose_panel_notice({1, true, "DNS unreachable", "", ""}).message.toStdString(), "DNS unreachable");
  // Colour is not part of the table, so one severe and one warning alert are checked here.
  EXPECT_EQ(choose_panel_notice({1, false, "", "expired", ""}).colour.toStdString(), "red");
  EXPECT_EQ(choose_panel_notice({1, false, "", "trafficLow", ""}).colour.toStdString(), "orange");
  // Why the engine switch went back is shown as the model words it.
  const auto switched = choose_panel_notice({1, false, "", "", "", "TUN could not start: x"});
  EXPECT_EQ(switched.message.toStdString(), "TUN could not start: x");
  // A true flag would make PanelLogic look the sentence up as a key instead of passing it through.
  EXPECT_FALSE(switched.messageIsKey);
  // The empty sixth value skips the engine switch text, so that the seventh reaches the listener
  // check.
  const auto port = choose_panel_notice({1, false, "", "", "", "", "Port 7890 is in use"});
  EXPECT_EQ(port.message.toStdString(), "Port 7890 is in use");
  EXPECT_FALSE(port.messageIsKey);
  // This notice leads to the settings window, unlike the engine switch notice, whose button reads
  // "Details".
  EXPECT_EQ(port.button.toStdString(), "Settings");
}

// Walks through the node list rules in turn, from choosing a group to titling the selector. The
// later parts compare English texts, so the language is set before them.
TEST(PanelNodes, MainGroupSearchHeightBadgesAndTitle) {
  // The capital S shows that the type is compared without regard to case, and index 1 shows that a
  // selectable group beats an earlier one of another type.
  EXPECT_EQ(panel_primary_group_index({{"Auto", "url-test"}, {"Proxy", "Select"}}), 1);
  // No group is selectable, so the first one is used.
  EXPECT_EQ(panel_primary_group_index({{"A", "url-test"}, {"B", "fallback"}}), 0);
  EXPECT_EQ(panel_primary_group_index({}), -1);

  const QStringList members = panel_unique_members({"Hong Kong", "Tokyo", "Hong Kong", "tokyo 2"});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(members, (QStringList{"Hong Kong", "Tokyo", "tokyo 2"}));
  // Exercises trimming and case-insensitive matching together: the blanks around the query go, and
  // "TOK" finds both spellings.
  EXPECT_EQ(panel_filter_members(members, QStringLiteral("  TOK\t")), (QStringList{"Tokyo", "tokyo 2"}));
  // A query made only of spaces must leave the list unfiltered instead of searching for spaces.
  EXPECT_EQ(panel_filter_members(members, QStringLiteral("   ")), members);
  EXPECT_TRUE(panel_filter_members(members, QStringLiteral("zurich")).isEmpty());
  // Eight and nine sit on either side of the limit at which the search field appears.
  EXPECT_FALSE(panel_node_list_has_search(8));
  EXPECT_TRUE(panel_node_list_has_search(9));
  EXPECT_EQ(panel_node_list_height(3), 90);
  // Twelve rows are capped at seven, and 7 × 30 gives 210.
  EXPECT_EQ(panel_node_list_height(12), 210);

  struct Tone {
    PanelLatencyKind kind;
    int ms;
    const char* tone;
  };
  // The responded values sit on each limit and one above it, where an off-by-one would show.
  // Time-out and refusal use 0 ms, which would be green if the number were looked at.
  for (const Tone t : {Tone{PanelLatencyKind::responded, 200, "green"}, Tone{PanelLatencyKind::responded, 201, "orange"},
                       Tone{PanelLatencyKind::responded, 500, "orange"}, Tone{PanelLatencyKind::responded, 501, "red"},
                       Tone{PanelLatencyKind::timedOut, 0, "red"}, Tone{PanelLatencyKind::refused, 0, "red"},
                       Tone{PanelLatencyKind::testing, 0, "secondary"}}) {
    EXPECT_EQ(panel_latency_tone(t.kind, t.ms).toStdString(), t.tone) << t.ms;
  }

  // Needed before any localised text is compared, since the expected strings below are English.
  AppLanguageController::apply(kit::AppLanguagePreference::english);
  EXPECT_EQ(panel_selector_title({}, {}).title.toStdString(), "Select Node");
  // A member without a leaf becomes the title itself, so there must be no second line repeating
  // it.
  EXPECT_EQ(panel_selector_title("Tokyo", {}).memberLine.toStdString(), "");
  // The arguments are member first, then leaf; the leaf wins the title and the member moves to the
  // second line.
  const PanelSelectorTitle both = panel_selector_title("Auto", "Tokyo 2");
  EXPECT_EQ(both.title.toStdString(), "Tokyo 2");
  EXPECT_EQ(both.memberLine.toStdString(), "· Auto");
  PanelLogic logic;
  // The panel model's words for a failed test: a time-out and a refusal.
  EXPECT_EQ(logic.latency(QStringLiteral("timeout")).value("text").toString().toStdString(), "Timed out");
  EXPECT_EQ(logic.latency(QStringLiteral("refused")).value("text").toString().toStdString(), "Refused");
  // A refusal is coloured like a time-out even though its text differs.
  EXPECT_EQ(logic.latency(QStringLiteral("refused")).value("tone").toString().toStdString(), "red");
  // The same words as the connections page's elapsed time from the same start.
  EXPECT_EQ(logic.connectedDurationText(0, 10'900).toStdString(), "Connected for 10s");
  // The last second before a full minute must still be written in seconds.
  EXPECT_EQ(logic.connectedDurationText(0, 59'000).toStdString(), "Connected for 59s");
  // 5,759,000 ms is 95 minutes and 59 seconds; the expected text keeps 1h 35m and drops the
  // seconds instead of rounding up.
  EXPECT_EQ(logic.connectedDurationText(0, 5'759'000).toStdString(), "Connected for 1h 35m");
}

// The live traffic's connection count is written the way the lookup
// language writes whole numbers, as every other figure of the panel.
TEST(PanelLiveTraffic, TheConnectionCountIsWrittenTheLanguagesWay) {
  PanelLogic logic;
  struct Case {
    kit::AppLanguagePreference language;
    const char* locale;
  };
  for (const Case c : {Case{kit::AppLanguagePreference::english, "en"},
                       Case{kit::AppLanguagePreference::simplifiedChinese, "zh_Hans"}}) {
    SCOPED_TRACE(c.locale);
    // Set before countText() runs, because the count is written in the lookup language's locale at
    // the moment of the call.
    AppLanguageController::apply(c.language);
    const QLocale locale(QString::fromLatin1(c.locale));
    // Compares with Qt's own formatting for the locale, which ties the result to the language
    // rather than to a fixed pattern.
    EXPECT_EQ(logic.countText(12345).toStdString(), locale.toString(12345).toStdString());
    // Both languages here group digits the same way, so one literal serves for the two.
    EXPECT_EQ(logic.countText(12345).toStdString(), "12,345");
    EXPECT_EQ(logic.countText(7).toStdString(), "7");
    // A negative count is written as 0, without a minus sign.
    EXPECT_EQ(logic.countText(-3).toStdString(), "0");
  }
  // The language is shared by the whole program, so it is put back to English for whatever runs
  // next.
  AppLanguageController::apply(kit::AppLanguagePreference::english);
}

}  // namespace

// Creates the application object on the first call and returns the same one afterwards. It stands
// outside the unnamed namespaces, so it has external linkage.
QGuiApplication& ui_test_application() {
  // Both variables must be set before the application is constructed, because Qt picks its
  // platform plugin at that point. The offscreen platform lets the test run without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  // QGuiApplication keeps references to argc and argv for its whole life, so these have to be
  // static and not locals that end with this call.
  static int argc = 1;
  static char name[] = "app_ui_panel_test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: it must outlive every static the program's items
  // leave behind.
  static QGuiApplication* application = new QGuiApplication(argc, argv);
  return *application;
}

namespace {

// A window under the offscreen platform: shown and exposed it reports
// visible, hidden or without a window it reports not visible.
TEST(PanelVisibilityTracker, ReportsTheWindowsVisibilityOnALaterTurnOfTheEventLoop) {
  // Windows and event processing need the application object, so this comes before the window is
  // created.
  ui_test_application();

  QQuickWindow window;
  window.resize(380, 200);
  MenuBarVisibilityTracker tracker;
  QList<bool> reports;
  // Records each report in order, so the test can check both that nothing has arrived yet and what
  // the latest state is.
  QObject::connect(&tracker, &MenuBarVisibilityTracker::visibilityChanged, [&](bool v) { reports.append(v); });
  // Joining the window's item tree is what triggers the first report, although the window has not
  // been shown.
  tracker.setParentItem(window.contentItem());
  EXPECT_TRUE(reports.isEmpty());  // never inside the event that caused it
  QCoreApplication::processEvents();
  // An assertion rather than an expectation, because last() on an empty list is not allowed.
  ASSERT_FALSE(reports.isEmpty());
  EXPECT_FALSE(reports.last());  // in a window that is not shown

  window.show();
  // Showing or hiding takes several steps, with the window's own events first and the tracker's
  // delayed report after them, so one pass over the event loop may be too few.
  const auto settle = [] {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  };
  settle();
  // Checks the window itself first, so a platform that failed to expose it can be told apart from
  // a tracker that failed to report it.
  EXPECT_TRUE(window.isExposed());
  EXPECT_TRUE(reports.last());

  window.hide();
  settle();
  EXPECT_FALSE(reports.last());

  // A second showing checks that the tracker still follows the window after it has been hidden
  // once.
  window.show();
  settle();
  EXPECT_TRUE(reports.last());
  // Out of any window: not visible, though no window event fired.
  tracker.setParentItem(nullptr);
  // The report is delayed here as well, so the loop has to run before the last value is read.
  settle();
  EXPECT_FALSE(reports.last());
}

}  // namespace
}  // namespace app::ui
