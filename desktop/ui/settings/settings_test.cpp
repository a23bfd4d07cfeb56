// The settings window's and the About page's rules, and the notice report.
#include <QElapsedTimer>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/ui/settings/settings_logic.h"
#include "desktop/ui/settings/settings_rules.h"

namespace app::ui {

// The program's one application object (offscreen), made by its first user.
QGuiApplication& ui_test_application();

namespace {

// Covers both ways a request is ignored: a text that is not an exact match, and a value that is
// not text at all.
TEST(SettingsNavigation, ExactTextsSelectTheirTabsAndAnythingElseIsIgnored) {
  struct Case {
    QVariant object;
    const char* tab;
  };
  // "Network" and " about" pin that neither letter case nor surrounding space is forgiven.
  const Case cases[] = {
      {QStringLiteral("general"), "general"},   {QStringLiteral("automation"), "general"},
      {QStringLiteral("network"), "network"},   {QStringLiteral("bypass"), "network"},
      {QStringLiteral("privacy"), "privacy"},   {QStringLiteral("diagnostics"), "privacy"},
      {QStringLiteral("about"), "about"},       {QStringLiteral("licenses"), "about"},
      {QStringLiteral("Network"), ""},          {QStringLiteral(" about"), ""},
      {QVariant(2), ""},                        {QVariant(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings_tab_for_navigation(c.object).toStdString(), c.tab) << c.object.toString().toStdString();
  }
}

// Each case runs against a stored port of 7890, so "7890" is refused for being unchanged while the
// other refusals come from the text itself.
TEST(SettingsPortField, CommitsTrimmedWholeNumbersThatDifferAndNothingElse) {
  struct Case {
    const char* text;
    bool commits;
    std::int64_t value;
  };
  // "-1" and "70000" commit because the rule has no port range. "7 890" fails since only the ends
  // are trimmed, and the twenty nines fail through 64-bit overflow.
  const Case cases[] = {
      {" 7893\t", true, 7893}, {"7890", false, 0},  {"", false, 0},     {"   ", false, 0},
      {"78a9", false, 0},      {"-1", true, -1},    {"+8080", true, 8080}, {"70000", true, 70000},
      {"99999999999999999999", false, 0},           {"7 890", false, 0},   {"\n7891", false, 0},
  };
  for (const Case& c : cases) {
    const PortCommit commit = settings_port_commit(QString::fromUtf8(c.text), 7890);
    EXPECT_EQ(commit.commits, c.commits) << c.text;
    // The value is compared only for a commit; after a refusal it carries no meaning.
    if (c.commits) EXPECT_EQ(commit.value, c.value) << c.text;
  }
}

// Each row sets the engine, the two proxy flags and the lock, then lists the expected state of
// both toggles, the port rows and the shell button.
TEST(SettingsLocalProxy, TogglesPortsAndTheShellButtonFollowEngineFlagsAndTheModelsLock) {
  struct Case {
    const char* name;
    bool tun, loopback, lan, canChange;
    bool loopbackToggle, lanToggle, ports, shell;
  };
  // The last row separates the lock from the rest: can-change is false, so toggles and ports go
  // off, but TUN with loopback still enables the shell button.
  const Case cases[] = {
      {"transparent, nothing on", false, false, false, true, false, true, false, false},
      {"transparent, LAN on", false, false, true, true, false, true, true, true},
      {"tun, loopback and LAN off", true, false, false, true, true, true, false, false},
      {"tun, loopback on", true, true, false, true, true, true, true, true},
      {"engine switch running", true, true, true, false, false, false, false, true},
  };
  // The footer is looked up during the call, so English has to be applied before the comparisons
  // with English text.
  AppLanguageController::apply(kit::AppLanguagePreference::english);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalProxySectionRows rows = settings_local_proxy_rows(c.tun, c.loopback, c.lan, c.canChange);
    EXPECT_EQ(rows.loopbackToggleEnabled, c.loopbackToggle);
    EXPECT_EQ(rows.lanToggleEnabled, c.lanToggle);
    EXPECT_EQ(rows.portRowsEnabled, c.ports);
    EXPECT_EQ(rows.shellButtonEnabled, c.shell);
    // LAN visibility mirrors the input flag, which is why the table has no column for it.
    EXPECT_EQ(rows.lanRowVisible, c.lan);
    // The footer follows the engine alone; the lock and the proxy flags must not change it.
    EXPECT_EQ(rows.footer.startsWith(QStringLiteral("Switch to TUN")), !c.tun);
  }
  // Shows that the title replaces the placeholder in the localised format.
  EXPECT_EQ(settings_shortcut_status(QStringLiteral("conflict"), QStringLiteral("⌃⌥C")).text.toStdString(),
            "⌃⌥C is already used by another app");
  EXPECT_EQ(settings_notification_permission(QStringLiteral("authorized"), false).text.toStdString(),
            "Notification permission is available");
}

// Checks the build-data fallbacks, then the channel names, then the release dates.
TEST(AboutBuildData, FallbacksChannelsAndReleaseDates) {
  AppLanguageController::apply(kit::AppLanguagePreference::english);
  // A null QString still arrives as a text variant, so this exercises the empty-text test; the
  // number on the next line exercises the type test.
  EXPECT_EQ(about_info_string(QString(), QStringLiteral("development")).toStdString(), "development");
  EXPECT_EQ(about_info_string(QVariant(3), QStringLiteral("1")).toStdString(), "1");
  EXPECT_EQ(about_info_string(QStringLiteral("beta"), QStringLiteral("development")).toStdString(), "beta");
  EXPECT_EQ(about_release_channel(QStringLiteral("beta")).colour.toStdString(), "orange");
  EXPECT_EQ(about_release_channel(QStringLiteral("stable")).text.toStdString(), "Stable");
  // A capital letter is enough to miss "stable" and land on the development default.
  EXPECT_EQ(about_release_channel(QStringLiteral("Stable")).text.toStdString(), "Development");
  // Each of these fails the pattern: empty, no time, fractional seconds, no seconds, and a plain
  // word.
  for (const char* refused : {"", "2026-12-01", "2026-12-01T10:00:00.5Z", "2026-12-01T10:00Z", "tomorrow"}) {
    EXPECT_EQ(about_release_date_text(QString::fromLatin1(refused)).toStdString(), "Not released") << refused;
  }
  const QString utc = about_release_date_text(QStringLiteral("2026-12-01T10:00:00Z"));
  EXPECT_NE(utc.toStdString(), "Not released");
  // 12:00 at +02:00 is 10:00 UTC, the same instant, so both texts agree whatever time zone the
  // machine uses. That avoids fixing the formatted wording here.
  EXPECT_EQ(utc, about_release_date_text(QStringLiteral("2026-12-01T12:00:00+02:00")));
}

// The unlisted keys "extra" and "note" show that additions are tolerated. The first two components
// differ only in repository, and block 2 holds near misses in version and letter case. The refusal
// test edits this text by exact substring, so its spacing matters.
const char* const kReportSample = R"({
  "schemaVersion": 1, "surface": "desktop", "extra": [1],
  "coreArtifacts": {"transparentProxy": "a", "packetTunnel": "b"},
  "components": [
    {"name": "zlib", "version": "1.2.0", "license": "Zlib", "repository": "https://example.org/a", "note": 1},
    {"name": "zlib", "version": "1.2.0", "license": "Zlib", "repository": ""},
    {"name": "fmt", "version": "9.1", "license": "MIT", "repository": ""}
  ],
  "licenses": [
    {"id": "1", "name": "zlib", "text": "line one\nline two", "components": ["zlib@1.2.0", "fmt@9.1"]},
    {"id": "2", "name": "old", "text": "x", "components": ["zlib@1.2", "ZLIB@1.2.0"]},
    {"id": "3", "name": "zlib extra", "text": "y", "components": ["zlib@1.2.0"]}
  ]
})";

// Parses the sample, then follows the links from components to notice blocks.
TEST(LicenseReport, AcceptsTheFormatAndTiesNoticesByNameAndVersion) {
  auto report = parse_license_report(kReportSample);
  ASSERT_TRUE(report.ok()) << report.error().description;
  // A fatal check, because the indexing below needs three entries.
  ASSERT_EQ(report->components.size(), 3);
  const LicenseComponent& first = report->components[0];
  const LicenseComponent& second = report->components[1];
  EXPECT_NE(first.id(), second.id());  // different repositories
  const QList<LicenseBlock> blocks = report->blocks_for(first);
  ASSERT_EQ(blocks.size(), 2);  // not the blocks of 1.2 or of ZLIB
  EXPECT_EQ(blocks[0].id.toStdString(), "1");
  EXPECT_EQ(blocks[1].id.toStdString(), "3");
  EXPECT_EQ(report->blocks_for(second), blocks);  // shared notices
  EXPECT_EQ(report->blocks_for(report->components[2]).size(), 1);
  // Empty texts and empty arrays are valid: keys are required, contents are not.
  EXPECT_TRUE(parse_license_report(R"({"schemaVersion": 1, "surface": "", "coreArtifacts":
      {"transparentProxy": "", "packetTunnel": ""}, "components": [], "licenses": []})").ok());
}

// Each refused text differs from the accepted sample by one edit, apart from the last two, which
// are truncated JSON and a non-object root.
TEST(LicenseReport, RefusesAnyMissingOrMistypedKeyAndOtherSchemaVersions) {
  const std::string sample = kReportSample;
  // Replaces the first occurrence in a fresh copy, so edits do not build up from case to case.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = sample;
    const auto at = text.find(from);
    // Names a pattern that no longer occurs in the sample, for instance after the sample's spacing
    // was changed.
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return QByteArray::fromStdString(text);
  };
  // Removals take the comma along with the key, so the text stays valid JSON and the refusal comes
  // from the missing key, not from a syntax error.
  const QByteArray refused[] = {
      with("\"schemaVersion\": 1", "\"schemaVersion\": 2"),
      with("\"schemaVersion\": 1", "\"schemaVersion\": 0"),
      with("\"surface\": \"desktop\",", ""),
      with(", \"packetTunnel\": \"b\"", ""),
      with("\"repository\": \"https://example.org/a\"", "\"repository\": null"),
      with("\"license\": \"MIT\",", ""),
      with("\"components\": [\"zlib@1.2.0\", \"fmt@9.1\"]", "\"components\": [\"zlib@1.2.0\", 3]"),
      with("\"text\": \"x\"", "\"text\": [\"x\"]"),
      QByteArray("{\"schemaVersion\": 1"),
      QByteArray("[]"),
  };
  for (const QByteArray& text : refused) {
    EXPECT_FALSE(parse_license_report(text).ok()) << text.left(80).toStdString();
  }
}

// Runs against the real resource, so a library added without a licence name or a matching notice
// block fails here.
TEST(LicenseReport, TheBundledReportListsEveryRuntimeLibraryAndIconSetWithItsNotice) {
  auto report = load_bundled_license_report();
  ASSERT_TRUE(report.ok()) << report.error().description;
  QStringList names;
  for (const LicenseComponent& component : report->components) {
    names.append(component.name);
    EXPECT_FALSE(component.license.isEmpty()) << component.name.toStdString();
    // An empty result means no block lists this exact name@version, as happens when a version is
    // raised in only one of the two places.
    EXPECT_FALSE(report->blocks_for(component).isEmpty()) << component.name.toStdString();
  }
  for (const char* expected : {"Boost", "OpenSSL", "Qt Base", "Qt Declarative", "curl", "libsodium", "GnuTLS",
                               "DejaVu Fonts", "Corvane symbols"}) {
    // Compares whole entries with letter case, so a longer name containing the expected one does
    // not count.
    EXPECT_TRUE(names.contains(QLatin1String(expected))) << expected;
  }
}

// The browser's model reads the bundled report off the interface thread and
// hands the outcome back once; filtering and notices come from it.
TEST(LicenseReport, TheBrowsersModelLoadsOnceAndFilters) {
  // The application object must exist first, since the loop below processes its events.
  ui_test_application();
  LicenseReportModel model;
  // No events have been processed since construction, so the model must still show its initial
  // state.
  EXPECT_EQ(model.state().toStdString(), "loading");
  QElapsedTimer waited;
  waited.start();
  // Bounded to five seconds, so a read that never reports back fails the next assertion instead of
  // hanging the run.
  while (model.state() == QLatin1String("loading") && waited.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  ASSERT_EQ(model.state().toStdString(), "loaded");
  const QVariantList all = model.components();
  // A lower bound, not an exact count, lets the bundled report grow without touching the test.
  EXPECT_GE(all.size(), 20);
  // The padding and capitals check that the query is trimmed and compared without letter case.
  const QVariantList qt = model.filtered(QStringLiteral("  QT "));
  ASSERT_FALSE(qt.isEmpty());
  for (const QVariant& entry : qt) EXPECT_TRUE(entry.toMap().value("name").toString().contains("Qt"));
  // The id taken from a filtered entry must lead back to that component's notices.
  EXPECT_FALSE(model.blocks(qt.first().toMap().value("id").toString()).isEmpty());
  // Well formed as name|version|repository but unknown, so the result is empty.
  EXPECT_TRUE(model.blocks(QStringLiteral("nothing|0|")).isEmpty());
}

}  // namespace
}  // namespace app::ui
