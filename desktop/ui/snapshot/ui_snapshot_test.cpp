// The component gallery through the screenshot harness: light and dark,
// reduce motion off and on. Each state renders twice to the same pixels,
// matches its reviewed image in docs/screenshots within a small tolerance,
// loads without a QML warning, and shows the controls it should.
//
// UI_SNAPSHOT_UPDATE=1 writes the renderings as the new reviewed images
// (look at them before committing).
#include <QDir>
#include <QTemporaryDir>
#include <QJsonObject>
#include <QJsonDocument>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/design/design_fonts.h"
#include "desktop/model/statistics/connection_table_model.h"
#include "desktop/ui/window/byte_format.h"
#include "desktop/ui/window/main_window_model.h"
#include "kit/profiles/profile_configuration_inspector.h"
#include "desktop/ui/snapshot/fixture_model.h"
#include "desktop/ui/snapshot/image_compare.h"
#include "desktop/ui/snapshot/snapshot_renderer.h"

namespace {

// A pixel may move by a few levels (antialiasing of a glyph edge), and a
// very few pixels (a few glyph edges, no whole symbol) may move further.
constexpr int kGalleryChannelTolerance = 8;
// The share is taken of the whole picture: at 1040 by 1320 there are 1,372,800 pixels, so about
// 274 of them may differ by more than the channel tolerance.
constexpr double kGalleryDifferingFraction = 0.0002;

// The application, the skip reason and the renderer are static, shared by every test of the suite.
// SetUpTestSuite builds the application or records why it can't, SetUp skips on that reason or
// creates the renderer, and the tests draw through render(). Tests therefore run against a
// renderer that has already drawn other views.
class GallerySnapshotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A process can hold only one QGuiApplication, and googletest calls this again for each round
    // of a repeated run. The application of the first round is kept, together with a skip reason
    // found then.
    if (app_ || QGuiApplication::instance()) return;
    QString reason;
    if (!app::ui::prepare_snapshot_environment(&reason)) {
      skip_reason_ = reason;
      return;
    }
    // QGuiApplication keeps a reference to argc and the argv pointers for its whole life, so they
    // are static and not locals that end with this function. The name is a writable array because
    // argv takes char*, not const char*.
    static int argc = 1;
    static char name[] = "ui_snapshot_test";
    static char* argv[] = {name, nullptr};
    app_ = new QGuiApplication(argc, argv);
    QString missing;
    // The font database needs the application object, so the fonts come after it. When the face is
    // missing the application stays, but the recorded reason makes SetUp skip each test of the
    // suite.
    if (!app::ui::install_design_fonts(&missing)) {
      skip_reason_ = QStringLiteral("the bundled face is missing (%1); install fonts-dejavu-core").arg(missing);
    }
  }

  // The renderer goes before the program's statics: its animation driver
  // must leave the animation timer while that still exists.
  static void TearDownTestSuite() { renderer_.reset(); }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp and googletest then leaves out the test body, so no test
    // reaches render() without a renderer. The renderer is made at the first test that runs, and
    // again after TearDownTestSuite has dropped it in a repeated run.
    if (!skip_reason_.isEmpty()) GTEST_SKIP() << skip_reason_.toStdString();
    if (!renderer_) renderer_ = std::make_unique<app::ui::SnapshotRenderer>();
  }

  // A fatal ASSERT can't be used in a function that returns a value, so a failed rendering is
  // recorded with its error and the snapshot comes back all the same. Callers that go on to use
  // the picture check it for null themselves.
  static app::ui::Snapshot render(const app::ui::SnapshotRequest& request) {
    QString error;
    app::ui::Snapshot snapshot = renderer_->render(request, &error);
    EXPECT_FALSE(snapshot.image.isNull()) << error.toStdString();
    return snapshot;
  }

  // Nothing in the class deletes this pointer, so the application still exists when
  // TearDownTestSuite destroys the renderer.
  static inline QGuiApplication* app_ = nullptr;
  static inline QString skip_reason_;
  static inline std::unique_ptr<app::ui::SnapshotRenderer> renderer_;
};

struct GalleryState {
  bool dark;
  bool reduce_motion;
};

// Two comparisons with different strictness: the two renderings made here must be equal to the
// last bit, while the stored picture may differ within the tolerances above. Only the first
// rendering is held against the stored one.
TEST_F(GallerySnapshotTest, EveryStateIsStableAndMatchesItsReviewedImage) {
  const QDir screenshots(QStringLiteral(CORVANE_SCREENSHOTS));
  for (const GalleryState state : {GalleryState{false, false}, GalleryState{true, false}, GalleryState{false, true},
                                   GalleryState{true, true}}) {
    app::ui::SnapshotRequest request;
    request.dark = state.dark;
    request.reduce_motion = state.reduce_motion;
    // The same function names the files that ui_snapshot writes, so a picture made with that tool
    // into the folder has the name looked up here. The name also labels each failure inside the
    // loop through SCOPED_TRACE.
    const QString name = app::ui::snapshot_file_name(request);
    SCOPED_TRACE(name.toStdString());

    const app::ui::Snapshot first = render(request);
    // The same renderer draws the same request again straight away, so anything the first
    // rendering leaves behind, such as a clock that doesn't start over, shows up as a difference.
    const app::ui::Snapshot second = render(request);
    ASSERT_FALSE(first.image.isNull());
    EXPECT_TRUE(first.warnings.isEmpty()) << first.warnings.join(QLatin1Char('\n')).toStdString();
    // On a difference three pictures go to the temporary directory: both renderings and a map of
    // where they differ. The tolerance of 0 there counts even a change of one level, matching the
    // exact comparison in this condition.
    if (first.image != second.image) {
      first.image.save(QDir::temp().filePath(QStringLiteral("first-") + name), "PNG");
      second.image.save(QDir::temp().filePath(QStringLiteral("second-") + name), "PNG");
      app::ui::difference_image(first.image, second.image, 0).save(QDir::temp().filePath(QStringLiteral("unstable-") + name), "PNG");
      const app::ui::ImageDifference difference = app::ui::compare_images(first.image, second.image, 0);
      // ADD_FAILURE doesn't end the test, so the comparison with the stored picture and the
      // remaining states still run. The null check above is an ASSERT and does end it.
      ADD_FAILURE() << "two renderings of the same state differ in " << difference.differing_pixels
                    << " pixels; see first-" << name.toStdString() << " and second-" << name.toStdString()
                    << " in " << QDir::tempPath().toStdString();
    }

    // The answer is an empty string when the picture passes, otherwise the reason to print.
    const QString failure = app::ui::check_reviewed_image(first.image, screenshots.filePath(name),
                                                          kGalleryChannelTolerance, kGalleryDifferingFraction);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
  }
}

struct ExpectedItem {
  const char* object_name;
  bool visible;
  bool enabled;
  const char* text;  // null: not checked
};

TEST_F(GallerySnapshotTest, ShowsItsControlsWithTheirNamesStatesAndTexts) {
  // An empty request means the defaults: the gallery view in light, with motion, at its own size
  // and with its own fixture.
  const app::ui::Snapshot snapshot = render({});
  const ExpectedItem expected[] = {
      {"page-header-title-overview", true, true, "Overview"},
      {"gallery-routing-picker-segment-0", true, true, "Rule"},
      {"gallery-routing-picker-segment-2", true, true, "Direct"},
      {"help-routingMode", true, true, nullptr},
      {"gallery-capsule-latency", true, true, "Test Latency"},
      {"gallery-capsule-disabled", true, false, "Details"},
      {"gallery-search-field", true, true, "hong kong"},
      {"search-field-clear", true, true, nullptr},
      {"search-field-prompt", false, true, "Search connections"},
      {"gallery-status-title", true, true, "Connected"},
      {"gallery-toggle-login", true, true, nullptr},
      {"gallery-copy-button", true, true, nullptr},
      {"copy-button-title", true, true, "Copy"},
      {"section-header-title", true, true, "Proxy groups"},
      {"sheet-header-subtitle", true, true,
       "Choose how this group selects its member; the profile stays unchanged."},
      {"gallery-progress-working/progress-label-spinner", true, true, nullptr},
      {"gallery-progress-idle/progress-label-spinner", false, true, nullptr},
      {"gallery-count-picker-segment-1", true, true, "Proxy 7"},
  };
  // A row describes one item, and its name may include a parent:
  // "gallery-progress-working/progress-label-spinner" and
  // "gallery-progress-idle/progress-label-spinner" share their last part and differ in visibility,
  // so the last part alone would find only the first of them.
  for (const ExpectedItem& want : expected) {
    SCOPED_TRACE(want.object_name);
    const app::ui::ItemFacts* found = nullptr;
    for (const app::ui::ItemFacts& facts : snapshot.items) {
      // A name matches the whole path or its end after a slash. The slash keeps
      // "search-field-clear" from matching an item called "my-search-field-clear". Items are in
      // tree order, and the first match wins.
      if (facts.path == QLatin1String(want.object_name) ||
          facts.path.endsWith(QLatin1Char('/') + QLatin1String(want.object_name))) {
        found = &facts;
        break;
      }
    }
    // Fatal, because the lines below read through the pointer. It also ends the test, so rows
    // after a missing item aren't checked in that run.
    ASSERT_NE(found, nullptr) << "no item named " << want.object_name;
    // Visible and enabled are independent facts: the prompt of the filled search field is expected
    // hidden and yet enabled.
    EXPECT_EQ(found->visible, want.visible);
    EXPECT_EQ(found->enabled, want.enabled);
    if (want.text) {
      EXPECT_TRUE(found->has_text);
      // Converted to std::string so that the comparison with the UTF-8 literal goes by content and
      // a failure prints both texts.
      EXPECT_EQ(found->text.toStdString(), want.text);
    }
  }
  // Tests find controls by objectName, so a button or field without one fails here even though no
  // row asks for it.
  EXPECT_TRUE(snapshot.unnamed_controls.isEmpty())
      << "controls without an objectName: " << snapshot.unnamed_controls.join(QStringLiteral(", ")).toStdString();
}

// The pages and sheets of the profile library and the rules, light and
// dark, each against its reviewed image in its folder under
// docs/screenshots, loading without a QML warning.
struct ViewGolden {
  // Goes into SnapshotRequest::view as it stands and so also decides the picture's file name;
  // `folder` is only the directory under the screenshots root.
  const char* view;
  const char* folder;
};

// Each row is rendered in light and in dark, so a new view needs two reviewed pictures in its
// folder. The 26 rows make 52 renderings.
constexpr ViewGolden kViewGoldens[] = {
    {"profiles-page", "profiles"},
    {"profiles-empty", "profiles"},
    {"subscription-editor", "profiles"},
    {"external-subscription", "profiles"},
    {"profile-rename", "profiles"},
    {"manual-node", "profiles"},
    {"manual-node-wireguard", "profiles"},
    {"native-profile-editor", "profiles"},
    {"native-profile-editor-empty", "profiles"},
    {"cloud-sync", "profiles"},
    {"cloud-sync-off", "profiles"},
    {"share-link-import", "profiles"},
    {"archive-export", "profiles"},
    {"archive-import", "profiles"},
    {"profile-remove", "profiles"},
    {"custom-group", "profiles"},
    {"custom-group-new", "profiles"},
    {"region-groups", "profiles"},
    {"hidden-nodes", "profiles"},
    {"proxy-inventory", "proxies"},
    {"proxy-inventory-empty", "proxies"},
    {"rules-page", "rules"},
    {"rules-empty", "rules"},
    {"custom-rule-editor", "rules"},
    {"custom-rule-editor-raw", "rules"},
    {"custom-rule-editor-tested", "rules"},
};

// Applies the rule of the gallery test above: the whole path, or its end after a slash, first
// match in tree order. The pointer leads into snapshot.items and is good only while that snapshot
// lives and isn't assigned again; null means no such item.
const app::ui::ItemFacts* find_item(const app::ui::Snapshot& snapshot, const QString& name) {
  for (const app::ui::ItemFacts& facts : snapshot.items) {
    if (facts.path == name || facts.path.endsWith(QLatin1Char('/') + name)) return &facts;
  }
  return nullptr;
}

// Each view is rendered once per appearance and compared only with its stored picture, so this
// test doesn't look for differences between two renderings.
TEST_F(GallerySnapshotTest, ViewsMatchTheirReviewedImages) {
  for (const ViewGolden& golden_view : kViewGoldens) {
    const QDir folder(QStringLiteral(CORVANE_SCREENSHOTS) + QLatin1Char('/') + QLatin1String(golden_view.folder));
    for (const bool dark : {false, true}) {
      app::ui::SnapshotRequest request;
      request.view = QLatin1String(golden_view.view);
      request.dark = dark;
      // Virtual time, shorter than the default of 2000. The stored pictures show the views at this
      // moment, so another value can catch an animation at a different point and make them differ.
      request.settle_ms = 600;
      const QString name = app::ui::snapshot_file_name(request);
      SCOPED_TRACE(name.toStdString());
      const app::ui::Snapshot shot = render(request);
      ASSERT_FALSE(shot.image.isNull());
      EXPECT_TRUE(shot.warnings.isEmpty()) << shot.warnings.join(QLatin1Char('\n')).toStdString();
      EXPECT_TRUE(shot.unnamed_controls.isEmpty())
          << "controls without an objectName: " << shot.unnamed_controls.join(QStringLiteral(", ")).toStdString();
      // The tolerances are those of the gallery. An empty answer means a match, and a mismatch
      // doesn't stop the loop, so one run reports every view that changed.
      const QString failure = app::ui::check_reviewed_image(shot.image, folder.filePath(name),
                                                            kGalleryChannelTolerance, kGalleryDifferingFraction);
      EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    }
  }
}

// What the views show of their fixture: enabled states, the row's
// controls by profile, texts the model's state decides.
TEST_F(GallerySnapshotTest, ViewsShowTheirModelsState) {
  struct Expectation {
    const char* view;
    const char* object_name;
    bool visible;
    bool enabled;
    const char* text;  // null: not checked
  };
  // Rows of one view stand together because the loop below renders only when the view changes from
  // one row to the next. A row placed elsewhere still works but costs another rendering.
  const Expectation expected[] = {
      {"profiles-page", "profiles-search-field", true, true, ""},
      {"profiles-page", "profile-result-message", true, true,
       "Subscription updated and activated. 42 usable nodes imported. 2 invalid nodes skipped."},
      {"profiles-page", "profile-current-6F1C2A9E-0B7D-4C1E-9A55-2D4E8B7F3A01", true, true, nullptr},
      {"profiles-page", "radio-select-6F1C2A9E-0B7D-4C1E-9A55-2D4E8B7F3A01", false, true, nullptr},
      {"profiles-page", "profile-check-updates-6F1C2A9E-0B7D-4C1E-9A55-2D4E8B7F3A01", true, false, nullptr},
      {"profiles-page", "radio-select-A0D4E7C2-55B1-4F0E-8C3D-91E2F6A7B802", true, true, nullptr},
      {"profiles-page", "profile-import-progress", false, true, nullptr},
      {"profiles-empty", "profiles-empty-title", true, true, "No Profiles Added"},
      {"profiles-empty", "profiles-search-field", false, true, nullptr},
      {"profiles-empty", "onboarding-cloud-sync-card-button", true, true, nullptr},
      {"subscription-editor", "activate-subscription-button-label", true, false, nullptr},
      {"subscription-editor", "activate-subscription-button", true, false, "Download and Save"},
      {"external-subscription", "confirm-external-subscription", true, true, "Download and Enable"},
      {"external-subscription", "external-subscription-privacy-note", true, true, nullptr},
      {"external-subscription", "external-subscription-wait", false, true, nullptr},
      {"profile-rename", "profile-rename-save", true, true, "Save"},
      // Export asks twice and its button waits for a password;
      // import asks once.
      {"archive-export", "archive-password-field", true, true, ""},
      {"archive-export", "archive-password-confirmation", true, true, ""},
      {"archive-export", "archive-password-problem", false, true, nullptr},
      {"archive-export", "archive-password-continue", true, false, "Export"},
      {"archive-export", "sheet-cancel-button", true, true, "Cancel"},
      {"archive-import", "sheet-header-title", true, true, "Import Portable Archive"},
      {"archive-import", "archive-password-field", true, true, ""},
      {"archive-import", "archive-password-confirmation", false, true, nullptr},
      {"archive-import", "archive-password-continue", true, false, "Import"},
      {"native-profile-editor", "native-profile-node-list", true, true, nullptr},
      {"native-profile-editor", "native-profile-node-count", true, true, "3 native nodes · encrypted on this computer"},
      {"native-profile-editor", "save-native-profile", true, true, "Save Profile"},
      {"native-profile-editor", "native-profile-undo-removal", false, true, nullptr},
      {"native-profile-editor-empty", "native-profile-no-nodes-title", true, true, "No Nodes"},
      {"native-profile-editor-empty", "native-profile-validation", true, true, nullptr},
      {"native-profile-editor-empty", "save-native-profile", true, false, "Save Profile"},
      {"proxy-inventory", "proxy-node-inventory-counts", true, true,
       "5 total · 3 recognized · 1 pending core check · 1 unsupported"},
      {"proxy-inventory", "proxy-node-inventory-table", true, true, nullptr},
      {"proxy-inventory", "proxy-node-inventory-row-HK 01/proxy-node-inventory-groups", true, true, "Proxy · Auto"},
      {"proxy-inventory", "proxy-node-inventory-row-Osaka Trojan/proxy-node-inventory-groups", true, true, "Proxy"},
      {"proxy-inventory", "proxy-node-inventory-row-Frankfurt TUIC/proxy-node-inventory-groups", true, true, "In no group"},
      {"proxy-inventory", "proxy-node-inventory-row-Seoul legacy/proxy-node-inventory-status", true, true, "Unsupported"},
      {"proxy-inventory", "proxy-inventory-providers", true, true, nullptr},
      {"proxy-inventory-empty", "proxy-node-inventory", false, true, nullptr},
      {"proxy-inventory-empty", "proxy-inventory-providers", false, true, nullptr},
      {"proxy-inventory-empty", "proxy-inventory-done", true, true, "Done"},
      // The icon picker's preview: the current choice as the tray shows
      // it in the connection's state.
      {"settings", "menu-bar-icon-preview-title", true, true, "Lightning"},
      {"settings", "menu-bar-icon-preview-state", true, true, "Connected"},
      {"settings", "menu-bar-icon-bolt", true, true, nullptr},
      {"profile-remove", "sheet-header-title", true, true, "Remove “Harbour Cloud”?"},
      {"profile-remove", "confirm-remove-profile", true, true, "Remove"},
      {"profile-remove", "sheet-cancel-button", true, true, "Cancel"},
  };
  QString current_view;
  app::ui::Snapshot shot;
  for (const Expectation& want : expected) {
    SCOPED_TRACE(std::string(want.view) + " " + want.object_name);
    // current_view starts empty, so the first row always renders. The snapshot is then kept for
    // the following rows of that view, and `found` is looked up again for each row because
    // assigning `shot` would leave an older pointer dangling.
    if (current_view != QLatin1String(want.view)) {
      current_view = QLatin1String(want.view);
      app::ui::SnapshotRequest request;
      request.view = current_view;
      // Only states and texts are read here, no pixels, so a short settling time is enough.
      request.settle_ms = 100;
      shot = render(request);
    }
    const app::ui::ItemFacts* found = find_item(shot, QLatin1String(want.object_name));
    ASSERT_NE(found, nullptr) << "no item named " << want.object_name;
    EXPECT_EQ(found->visible, want.visible);
    EXPECT_EQ(found->enabled, want.enabled);
    // This tests the pointer, not the length: a row with "" still demands an empty text, as for
    // the password fields of the export sheet, while nullptr skips the check.
    if (want.text) {
      EXPECT_EQ(found->text.toStdString(), want.text);
    }
  }
}

// Renders `request` twice and compares it with docs/screenshots/<golden>
// (or writes it there under UI_SNAPSHOT_UPDATE=1).
void expect_stable_and_reviewed(const app::ui::Snapshot& first, const app::ui::Snapshot& second, const QString& golden) {
  // Both snapshots are rendered by the caller; this function only compares them. `golden` is a
  // path relative to the screenshots root and includes the folder, for example
  // "panel/locked-light.png".
  const QDir screenshots(QStringLiteral(CORVANE_SCREENSHOTS));
  // A fatal failure in a helper returns from the helper only. The calling test goes on, which is
  // why callers still check the items they look up for null.
  ASSERT_FALSE(first.image.isNull());
  EXPECT_TRUE(first.warnings.isEmpty()) << first.warnings.join(QLatin1Char('\n')).toStdString();
  // Compared without tolerance, unlike the stored picture below. Warnings and the stored picture
  // are checked for the first snapshot alone, since the second has to be identical to it.
  EXPECT_TRUE(first.image == second.image) << "two renderings of " << golden.toStdString() << " differ";
  const QString failure = app::ui::check_reviewed_image(first.image, screenshots.filePath(golden),
                                                        kGalleryChannelTolerance, kGalleryDifferingFraction);
  EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
}

// The tray panel in each of its states: stable, reviewed, and showing the
// section and texts of the state.
TEST_F(GallerySnapshotTest, PanelStatesMatchTheirReviewedImagesAndShowTheirSections) {
  struct PanelState {
    const char* fixture;
    bool dark;
    const char* present;  // an item that must be visible
    const char* text;     // its text, or null
    const char* absent;   // an item that must be hidden, or null
  };
  // A fixture can appear once per appearance, and each appearance can look at other items:
  // "connected" checks the subtitle in light and the LAN address in dark. Each pair of fixture and
  // appearance has its own stored picture, so a new row needs one too.
  const PanelState states[] = {
      {"locked", false, "menu-setup-title", "Privacy review required", "menu-working-content"},
      {"setup-required", false, "menu-privacy-review-button-label", "Continue Setup", "menu-working-content"},
      {"disconnected", false, "menu-connection-subtitle", "Corvane", "menu-live-traffic"},
      {"connected", false, "menu-connection-subtitle", "Connected for 1h 35m", "menu-setup-required"},
      {"connected", true, "menu-lan-address", "192.168.1.20:7890", "menu-connection-failure"},
      {"failure", false, "menu-connection-failure/menu-notice-title", "Could not connect", "menu-lan-details"},
      {"subscription", false, "menu-subscription-notice/menu-notice-title", "Subscription traffic is running low",
       "menu-live-traffic"},
      // A refused switch is told with the node list closed.
      {"switch-refused", false, "menu-selection-message/inline-message-text",
       "No proxy node in the active route passed the connection check.", "menu-node-message"},
      {"switch-refused", true, "menu-selection-message", nullptr, nullptr},
  };
  for (const PanelState& state : states) {
    app::ui::SnapshotRequest request;
    request.view = QStringLiteral("panel");
    // The macro has to be a string literal, because the compiler joins it with "/panel-". The
    // fixture "connected" gives a path ending in "/panel-connected.json".
    request.fixture_path = QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/panel-") + QLatin1String(state.fixture) +
                           QStringLiteral(".json");
    request.dark = state.dark;
    // The view is "panel" in every row, so the picture is named after the fixture: "connected" in
    // dark is compared with "panel/connected-dark.png".
    const QString golden = QStringLiteral("panel/") + QLatin1String(state.fixture) +
                           (state.dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"));
    SCOPED_TRACE(golden.toStdString());
    const app::ui::Snapshot first = render(request);
    const app::ui::Snapshot second = render(request);
    expect_stable_and_reviewed(first, second, golden);
    const app::ui::ItemFacts* present = find_item(first, QLatin1String(state.present));
    // The comparison above can fail without ending this test, so the item may well be missing here
    // and the pointer must be checked before it is read.
    ASSERT_NE(present, nullptr) << state.present;
    EXPECT_TRUE(present->visible) << state.present;
    if (state.text) EXPECT_EQ(present->text.toStdString(), state.text);
    if (state.absent) {
      const app::ui::ItemFacts* absent = find_item(first, QLatin1String(state.absent));
      // An item counts as absent when it isn't in the tree at all or is there but hidden, so the
      // view is free to leave a section out or just hide it.
      EXPECT_TRUE(!absent || !absent->visible) << state.absent;
    }
    EXPECT_TRUE(first.unnamed_controls.isEmpty())
        << "controls without an objectName: " << first.unnamed_controls.join(QStringLiteral(", ")).toStdString();
  }
}

// The main window in its states, light and dark: each matches its
// reviewed image in docs/screenshots/window and loads without a warning.
TEST_F(GallerySnapshotTest, MainWindowStatesMatchTheirReviewedImages) {
  // The macro and "/window" are joined into one literal at compile time. The file names come from
  // snapshot_file_name, so the view's "window-" prefix is part of the request from which the name
  // is made.
  const QDir screenshots(QStringLiteral(CORVANE_SCREENSHOTS "/window"));
  // Every state here needs a view called "window-" plus its name and two stored pictures, light
  // and dark. Unlike the panel test, each is rendered once, for 34 renderings in all.
  for (const char* state : {"disconnected", "connecting", "connected", "failed", "privacy-required",
                            "setup-required", "setup-approval", "setup-ask-again", "dns", "link-sheet", "link-error", "update-banner", "graph-collecting",
                            "statistics", "statistics-off", "menu-tunnel", "menu-navigate"}) {
    for (const bool dark : {false, true}) {
      app::ui::SnapshotRequest request;
      request.view = QStringLiteral("window-") + QLatin1String(state);
      request.dark = dark;
      const QString name = app::ui::snapshot_file_name(request);
      SCOPED_TRACE(name.toStdString());
      const app::ui::Snapshot snapshot = render(request);
      // Ends the whole test, so the states after one that can't be rendered aren't compared in
      // that run; the EXPECT lines below let the loop go on.
      ASSERT_FALSE(snapshot.image.isNull());
      EXPECT_TRUE(snapshot.warnings.isEmpty()) << snapshot.warnings.join(QLatin1Char('\n')).toStdString();
      EXPECT_TRUE(snapshot.unnamed_controls.isEmpty())
          << "controls without an objectName: " << snapshot.unnamed_controls.join(QStringLiteral(", ")).toStdString();
      const QString failure = app::ui::check_reviewed_image(snapshot.image, screenshots.filePath(name),
                                                            kGalleryChannelTolerance, kGalleryDifferingFraction);
      EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    }
  }
}

// What each state shows: the gate's page, the switch and its title, the
// blocks of Overview that apply.
TEST_F(GallerySnapshotTest, MainWindowStatesShowTheirPagesAndControls) {
  struct Expectation {
    const char* state;
    const char* object_name;
    bool visible;
    bool enabled;
    const char* text;  // null: not checked
  };
  // Rows are read in order and the rendering is reused while the state stays the same.
  // "disconnected" appears in two groups with "connected" between them, so it is rendered twice.
  const Expectation expected[] = {
      {"disconnected", "primary-navigation-overview", true, true, "Overview"},
      {"disconnected", "primary-navigation-badge-rules", true, true, nullptr},
      {"disconnected", "primary-connection-button", true, true, "Connect"},
      {"disconnected", "overview-status-subtitle", true, true,
       "Traffic uses the normal network. Turn on the switch to connect."},
      {"connecting", "primary-connection-button", true, true, "Cancel"},
      {"connecting", "overview-hero-luminous-bar", true, true, nullptr},
      {"connecting", "network-engine-picker", true, false, nullptr},
      {"connected", "overview-status-title", true, true, "Connected"},
      {"connected", "overview-status-subtitle", true, true, "Connected for 2h 14m · via Tokyo 2"},
      {"connected", "overview-traffic-download-value", true, true, "1.5 MB/s"},
      {"connected", "overview-active-outlet-node", true, true, "Tokyo 2"},
      {"connected", "overview-route-quality", true, true, nullptr},
      {"connected", "overview-active-outlet-latency", true, true, "86 ms"},
      {"connected", "overview-route-quality-title", true, true, "Route verified"},
      {"connected", "overview-diagnose-button", true, true, "Check"},
      {"connected", "overview-traffic-statistics", true, true, "Statistics…"},
      {"connected", "overview-traffic-cadence", true, true, "Refresh: every 3 seconds"},
      {"connected", "overview-traffic-peak", true, true, "Peak 136.7 KB/s"},
      {"connected", "overview-traffic-collecting", false, true, nullptr},
      {"disconnected", "overview-route-check-unavailable", true, true, "Available once connected"},
      {"disconnected", "overview-diagnose-button", false, true, nullptr},
      {"disconnected", "overview-traffic-placeholder", true, true, nullptr},
      {"update-banner", "update-available-title", true, true, "Corvane v2.4.0 is available"},
      {"update-banner", "sidebar-update-dot", true, true, nullptr},
      {"graph-collecting", "overview-traffic-collecting", true, true, "Collecting traffic samples…"},
      {"graph-collecting", "overview-traffic-cadence", true, true, "Refresh: every 10 seconds"},
      {"graph-collecting", "overview-traffic-peak", true, true, " "},
      {"graph-collecting", "overview-active-outlet-latency", true, true, "Untested"},
      {"statistics", "traffic-statistics-row-apps-0", true, true, nullptr},
      {"statistics", "traffic-statistics-off", false, true, nullptr},
      {"statistics", "traffic-statistics-clear", true, true, "Clear Statistics…"},
      {"statistics-off", "traffic-statistics-off", true, true, nullptr},
      {"statistics-off", "traffic-statistics-clear", true, false, nullptr},
      {"statistics-off", "traffic-statistics-apps-empty", true, true, "No traffic recorded for this period."},
      {"failed", "connection-recovery-card", true, true, nullptr},
      {"failed", "recovery-reviewProfiles", true, true, "Review Profiles"},
      {"failed", "recovery-networkSetup", false, true, nullptr},
      {"failed", "overview-traffic", false, true, nullptr},
      {"privacy-required", "privacy-consent-button", true, true, "Agree and Continue"},
      {"setup-required", "network-setup-primary", true, true, "Start Setup"},
      {"setup-required", "network-setup-allow-tun", true, true, "Allow"},
      // The administrator prompt is up: nothing to press but the prompt.
      {"setup-approval", "network-setup-primary", true, false, "Waiting for Permission…"},
      {"setup-approval", "network-setup-open-settings-tun", false, true, nullptr},
      // The run is over and the provider still waits: ask again.
      {"setup-ask-again", "network-setup-open-settings-tun", true, true, "Ask Again"},
  };
  // Names the state that `snapshot` holds. It starts empty, which matches no row, so the first row
  // renders, and it is set after the rendering it describes.
  QString rendered_state;
  app::ui::Snapshot snapshot;
  for (const Expectation& want : expected) {
    SCOPED_TRACE(std::string(want.state) + " " + want.object_name);
    if (rendered_state != QLatin1String(want.state)) {
      app::ui::SnapshotRequest request;
      request.view = QStringLiteral("window-") + QLatin1String(want.state);
      // Below the default of 2000 because only facts about items are read and no picture is
      // compared.
      request.settle_ms = 400;
      snapshot = render(request);
      rendered_state = QLatin1String(want.state);
    }
    const app::ui::ItemFacts* found = nullptr;
    for (const app::ui::ItemFacts& facts : snapshot.items) {
      // Compares the plain objectName, not the path as find_item does, so a row here can't tell
      // two items apart by their parent: the first one in tree order is taken.
      if (facts.object_name == QLatin1String(want.object_name)) {
        found = &facts;
        break;
      }
    }
    ASSERT_NE(found, nullptr) << "no item named " << want.object_name;
    EXPECT_EQ(found->visible, want.visible);
    EXPECT_EQ(found->enabled, want.enabled);
    // The text must match exactly, blanks included: while samples are collected the peak label is
    // expected to hold a single space, which is not the same as an empty text.
    if (want.text) EXPECT_EQ(found->text.toStdString(), want.text);
  }
}

// A profile whose DNS section is full of addresses, host names and
// domains, read by the profile inspector and shown on the DNS page with
// its details open: the counts, modes and transports show, none of the
// profile's addresses or names does.
TEST_F(GallerySnapshotTest, DnsPageShowsNoAddressOfTheProfile) {
  // Every server, range and name in this profile is distinctive enough to be searched for in the
  // page's texts. The list of forbidden fragments further down follows these values, so a value
  // added here needs its fragment there.
  const char* profile = R"(
proxies:
  - {name: relay, type: ss, server: relay.private-host.example, port: 8388, cipher: aes-128-gcm, password: pw}
dns:
  enable: true
  listen: 127.0.0.1:1053
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  default-nameserver: [223.5.5.5]
  nameserver: [9.9.9.9, "https://doh.secret-resolver.example/dns-query", "tls://149.112.112.112"]
  fallback: ["tcp://8.26.56.26"]
  proxy-server-nameserver: ["https://doh.proxy-names.example/dns-query"]
  nameserver-policy:
    "+.corp.internal-domain.example": 10.20.30.40
  fake-ip-filter: ["*.lan", "time.hidden-clock.example"]
rules:
  - MATCH,relay
)";
  // The profile goes through the real inspector instead of a handwritten summary, so the test
  // covers the whole way from the profile's text over the summary to the labels on the page.
  const auto summary = kit::ProfileConfigurationInspector::inspect(profile, {});
  ASSERT_TRUE(summary.ok()) << summary.error().description;
  // The fixture is built in code and holds only the keys this page needs; the summary enters it
  // through the conversion function dns_summary_map.
  QVariantMap fixture;
  fixture.insert(QStringLiteral("state"), QStringLiteral("disconnected"));
  fixture.insert(QStringLiteral("networkEngineMode"), QStringLiteral("tun"));
  fixture.insert(QStringLiteral("hasActiveProfile"), true);
  fixture.insert(QStringLiteral("dnsSummary"), app::dns_summary_map(*summary));
  // Removes the directory with the fixture in it when the test ends, also after a failed ASSERT.
  // It has to outlive the rendering, which gets the file by its path.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile file(dir.filePath(QStringLiteral("dns.json")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QJsonDocument(QJsonObject::fromVariantMap(fixture)).toJson());
  // Closing writes out what is still buffered. The renderer opens the file by name, so it must be
  // complete before render() is called.
  file.close();

  app::ui::SnapshotRequest request;
  // A path to a QML file instead of a view name; the view opens the page with its details already
  // unfolded, so the detail texts are among those checked.
  request.view = QStringLiteral(CORVANE_SNAPSHOT_FIXTURE_DIR "/window/DnsDetailsOpen.qml");
  request.fixture_path = file.fileName();
  request.settle_ms = 200;
  const app::ui::Snapshot snapshot = render(request);
  ASSERT_FALSE(snapshot.image.isNull());
  EXPECT_TRUE(snapshot.warnings.isEmpty()) << snapshot.warnings.join(QLatin1Char('\n')).toStdString();
  QStringList texts;
  for (const app::ui::ItemFacts& facts : snapshot.items) {
    // Each visible text is stored as "objectName=text", which lets the checks below tie a value to
    // its label. Hidden texts are left out, since the test is about what a user can see.
    if (facts.visible && facts.has_text) texts.append(facts.object_name + QLatin1Char('=') + facts.text);
  }
  // The page has read the summary...
  EXPECT_TRUE(texts.contains(QStringLiteral("dns-metric-value-0=Fake-IP"))) << texts.join(QLatin1Char(' ')).toStdString();
  // QStringList::contains looks for a whole entry, so name and text must both match. The three
  // upstreams are the three entries under `nameserver`.
  EXPECT_TRUE(texts.contains(QStringLiteral("dns-metric-value-1=3 upstreams"))) << texts.join(QLatin1Char(' ')).toStdString();
  // The total counts every group: 1 default, 3 nameservers, 1 fallback, 1 for proxy servers and 1
  // from the policy make 7. These checks matter for the loop below too, because a page that read
  // nothing would show no address either.
  EXPECT_TRUE(texts.contains(QStringLiteral("dns-upstream-total=7 total"))) << texts.join(QLatin1Char(' ')).toStdString();
  // ...and shows none of the profile's addresses, hosts or domains.
  for (const char* secret : {"223.5.5.5", "9.9.9.9", "secret-resolver", "149.112", "8.26.56.26", "proxy-names",
                             "internal-domain", "10.20.30.40", "hidden-clock", "198.18", "127.0.0.1", "1053",
                             "private-host", ".lan"}) {
    // Here QString::contains looks for a part of the text, so "149.112" finds any address that
    // begins that way and "secret-resolver" finds the host inside a longer URL. The objectName is
    // part of each entry and is searched as well.
    for (const QString& text : texts) EXPECT_FALSE(text.contains(QLatin1String(secret))) << text.toStdString();
  }
}

TEST(ByteFormatTest, PowersOfTwoWithOneDecimalBelowAGibiAndTwoAbove) {
  struct Case {
    std::uint64_t n;
    const char* rate;
    const char* count;
  };
  // The unit is chosen before rounding, so 1048575 bytes, just under a mebibyte, read "1024 KB".
  // 1075 / 1024 is 1.0498 and drops to "1", while 1076 / 1024 is 1.0508 and gives "1.1". 1280 /
  // 1024 is exactly 1.25 and is expected as "1.2". Gibibytes keep both decimals even when they are
  // zero, and the largest 64-bit value still fits: 2^64 / 2^30 is 17179869184.
  const Case cases[] = {
      {0, "0 B/s", "0 B"},
      {1023, "1023 B/s", "1023 B"},
      {1024, "1 KB/s", "1 KB"},
      {1075, "1 KB/s", "1 KB"},
      {1076, "1.1 KB/s", "1.1 KB"},
      {1280, "1.2 KB/s", "1.2 KB"},
      {1536, "1.5 KB/s", "1.5 KB"},
      {10240, "10 KB/s", "10 KB"},
      {1048575, "1024 KB/s", "1024 KB"},
      {1048576, "1 MB/s", "1 MB"},
      {1572864, "1.5 MB/s", "1.5 MB"},
      {1073741823, "1024 MB/s", "1024 MB"},
      {1073741824, "1.00 GB/s", "1.00 GB"},
      {5368709120, "5.00 GB/s", "5.00 GB"},
      {18446744073709551615ull, "17179869184.00 GB/s", "17179869184.00 GB"},
  };
  for (const Case& c : cases) {
    // Names the byte count in a failure, which otherwise would show only the two texts.
    SCOPED_TRACE(c.n);
    EXPECT_EQ(app::format_byte_rate(c.n), c.rate);
    EXPECT_EQ(app::format_byte_count(c.n), c.count);
  }
  // A locale with a decimal comma changes nothing.
  const char* before = std::setlocale(LC_NUMERIC, nullptr);
  // Copied into a string because a later setlocale call may overwrite the buffer its result points
  // to.
  const std::string saved = before ? before : "C";
  // setlocale returns null and changes nothing when the German locale isn't installed, so this
  // part runs only where it is. The old locale is put back at once because it applies to the whole
  // process and to every later test.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    EXPECT_EQ(app::format_byte_rate(1536), "1.5 KB/s");
    std::setlocale(LC_NUMERIC, saved.c_str());
  }
  // ByteFormat::count, the version used with signed numbers, answers zero for a negative count.
  EXPECT_EQ(app::ui::ByteFormat::count(-5), QStringLiteral("0 B"));
}

// The settings window, tab by tab: every control is found by its
// objectName, visible, enabled as the model says, with its text where it
// has one; General, Network and About match their reviewed images.
TEST_F(GallerySnapshotTest, SettingsTabsShowEveryControlByItsName) {
  // The shared base state is read once; each tab below changes its own copy of it.
  QFile base(QStringLiteral(CORVANE_SNAPSHOT_FIXTURES "/settings.json"));
  ASSERT_TRUE(base.open(QIODevice::ReadOnly));
  const QJsonObject fixture = QJsonDocument::fromJson(base.readAll()).object();
  struct Control {
    // There is no field for visibility because every control listed must be visible; a control
    // that a tab hides doesn't belong in its list.
    const char* name;
    bool enabled;
    const char* text;  // null: not checked
  };
  struct Tab {
    const char* tab;
    // When true, the tab is rendered twice and also compared with its stored picture; when false,
    // only the absence of QML warnings is asked for.
    bool golden;
    std::vector<Control> controls;
    // The automation action whose key chooser is open, with the desktop
    // refusing a key (null: closed); its image is "<tab>-chooser".
    const char* choosing = nullptr;
    // Rendered tall enough for every section (the window scrolls).
    bool tall = false;
  };
  // "general" stands here twice, the second time with the key chooser open, which gives it a
  // picture of its own. The two trailing values of a row are `choosing` and `tall` in that order,
  // so a tall tab has to write nullptr before true.
  const Tab tabs[] = {
      {"general", true,
       {{"settings-tab-general", true, "General"}, {"settings-tab-network", true, "Network"},
        {"settings-tab-privacy", true, "Privacy & Diagnostics"}, {"settings-tab-about", true, "About"},
        {"app-appearance-picker-segment-0", true, "Follow System"}, {"app-language-picker-segment-1", true, "简体中文"},
        {"hide-dock-icon-toggle", true, nullptr}, {"show-menubar-traffic-toggle", true, nullptr},
        {"menu-bar-icon-picker", true, nullptr}, {"menu-bar-icon-bolt", true, nullptr},
        {"launch-at-login-toggle", true, nullptr}, {"launch-at-login-message", true, nullptr},
        {"global-shortcuts-toggle", true, nullptr}, {"shortcut-toggleConnection", true, nullptr},
        {"shortcut-ruleMode", true, nullptr}, {"shortcut-globalMode", true, nullptr},
        {"shortcut-directMode", true, nullptr}, {"global-shortcut-status", true, nullptr},
        {"connection-notifications-toggle", true, nullptr}, {"subscription-notifications-toggle", true, nullptr},
        {"proxy-switch-notifications-toggle", true, nullptr}, {"notification-permission-line", true, nullptr},
        {"settings-privacy-lock-text", true,
         "Network settings remain locked until the privacy disclosure is accepted."}}},
      {"network", true,
       {{"settings-network-engine-picker-segment-1", true, "TUN"},
        {"settings-routing-mode-picker-segment-0", false, "Rule"},
        {"domestic-optimization-toggle", true, nullptr}, {"close-connections-on-switch-toggle", true, nullptr},
        {"latency-on-open-toggle", true, nullptr}, {"traffic-statistics-toggle", true, nullptr},
        {"local-proxy-toggle", true, nullptr}, {"local-proxy-allow-lan-toggle", true, nullptr},
        {"local-proxy-lan-address", true, "192.168.1.20:7890"}, {"copy-lan-guide-button", true, nullptr},
        {"local-proxy-http-port", true, "7890"}, {"local-proxy-socks-port", true, "7891"},
        {"copy-shell-proxy-button", true, nullptr}, {"copy-clear-proxy-button", true, nullptr},
        {"local-proxy-status", true, "LAN shared proxy is active."},
        {"bypass-rule-destination-0", true, "10.0.0.0/8"}, {"bypass-rule-destination-1", true, "printer.home.arpa"},
        {"bypass-rule-remove-1", true, nullptr}, {"bypass-rule-field", true, nullptr},
        {"add-bypass-rule", false, nullptr}, {"bypass-rule-tag-1", true, "Transparent Proxy · domain"},
        {"bypass-rule-tag-2", true, "All engines · IPv6 route"}, {"settings-bypass-section-header-detail", true, "3 rules"},
        {"bypass-provider-semantics-text", true,
         "TUN applies IPv4 and IPv6 CIDR exclusions at the system route layer. Domain rules stay encrypted and apply "
         "when Transparent Proxy is selected."},
        {"bypass-rule-message", true, "Bypass rule added."}},
       nullptr, true},
      {"general", true,
       {{"shortcut-chooser", true, nullptr}, {"shortcut-chooser-title", true, "Choose a key for Connect or disconnect"},
        {"shortcut-key-c", true, "⌃⌥C"}, {"shortcut-key-v", true, "⌃⌥V"},
        {"shortcut-chooser-conflict", true, "⌃⌥P is used by another application."},
        {"shortcut-chooser-cancel", true, "Cancel"}},
       "toggleConnection"},
      {"privacy", true,
       {{"settings-privacy-summary", true, nullptr}, {"rerun-diagnostics", true, "Re-run Diagnostics"},
        {"privacy-commitments-title", true, "Privacy commitments"}, {"privacy-commitments-show", true, "Show…"},
        {"privacy-consent-status", true, "Not accepted"}, {"view-logs", true, "View Logs…"},
        {"diagnostics-connection-title", true, "Connected"},
        {"diagnostics-connection-detail", true, "The network extension reports ready"},
        {"diagnostics-view-connections", true, nullptr},
        {"diagnostics-verdict", true, "Proxy Latency Degraded"}, {"diagnostics-duration", true, "2871 ms"},
        {"diagnostics-stage-2", true, nullptr}, {"diagnostics-stage-4", true, nullptr},
        {"diagnostics-stage-indicator-warning", true, nullptr},
        {"show-node-inventory", true, "Show…"}, {"export-diagnostics", true, nullptr},
        {"diagnostics-status", true, nullptr}, {"diagnostics-status-text", true, "Diagnostic report saved."},
        {"diagnostics-report-contents-toggle", true, nullptr}},
       nullptr, true},
      {"about", true,
       {{"about-release-channel", true, "Beta"}, {"about-version", true, "1.4.0"},
        {"about-release-build", true, "208"}, {"about-release-date", true, nullptr},
        {"about-link-website", true, nullptr}, {"about-link-release-notes", true, nullptr},
        {"about-link-releases", true, nullptr}, {"about-link-privacy", true, nullptr},
        {"about-link-support", true, nullptr}, {"about-open-licenses", true, nullptr},
        {"automatic-update-checks-toggle", true, nullptr}, {"about-update-status", true, "Version 1.5.0 is available"},
        {"install-update-button", true, nullptr}, {"check-for-updates-button", true, nullptr},
        {"about-uninstall", true, nullptr}},
       nullptr, true},
  };
  const QDir temp(QDir::tempPath());
  for (const Tab& tab : tabs) {
    SCOPED_TRACE(tab.tab);
    // A fresh copy for every tab, so the chooser's changes don't reach the tabs after it.
    QJsonObject state = fixture;
    state.insert(QStringLiteral("settingsInitialTab"), QLatin1String(tab.tab));
    QString image = QLatin1String(tab.tab);
    if (tab.choosing) {
      // toObject() gives a copy, so the changes reach `state` only through the insert at the end
      // of this block. Starting from the existing object keeps the other automation settings of
      // the fixture.
      QJsonObject automation = state.value(QStringLiteral("automation")).toObject();
      automation.insert(QStringLiteral("choosingAction"), QLatin1String(tab.choosing));
      automation.insert(QStringLiteral("shortcutState"), QStringLiteral("conflict"));
      automation.insert(QStringLiteral("conflictKeyTitle"), QStringLiteral("⌃⌥P"));
      state.insert(QStringLiteral("automation"), automation);
      image += QStringLiteral("-chooser");
    }
    // The process id keeps test processes that run at the same time from overwriting each other's
    // fixture.
    const QString path = temp.filePath(QStringLiteral("corvane-settings-%1-%2.json")
                                           .arg(QLatin1String(tab.tab))
                                           .arg(QCoreApplication::applicationPid()));
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(state).toJson());
    // Closed before rendering so that the file is complete when the renderer reads it by its path.
    out.close();
    app::ui::SnapshotRequest request;
    request.view = QStringLiteral("settings");
    request.fixture_path = path;
    // Tall enough to show the automation section with the chooser open.
    if (tab.choosing) request.size = QSize(960, 1480);
    // Later assignment wins: a tab with both `choosing` and `tall` would get this height, not the
    // chooser's. With neither, the size stays empty and the view uses its own.
    if (tab.tall) request.size = QSize(960, 1560);
    const app::ui::Snapshot first = render(request);
    if (tab.golden) {
      const app::ui::Snapshot second = render(request);
      // The request stays light, so the suffix is fixed. The tab "general" with the chooser open
      // is compared with "settings/general-chooser-light.png".
      expect_stable_and_reviewed(first, second, QStringLiteral("settings/") + image + QStringLiteral("-light.png"));
    } else {
      EXPECT_TRUE(first.warnings.isEmpty()) << first.warnings.join(QLatin1Char('\n')).toStdString();
    }
    // Removed only after the second rendering, whose request names the same path, and before the
    // checks below, because a missing control ends the test and would leave the file behind.
    QFile::remove(path);
    for (const Control& control : tab.controls) {
      const app::ui::ItemFacts* found = find_item(first, QLatin1String(control.name));
      ASSERT_NE(found, nullptr) << "no control named " << control.name;
      EXPECT_TRUE(found->visible) << control.name;
      // Disabled controls are listed on purpose: with no text entered for a new bypass rule its
      // add button is expected to be off.
      EXPECT_EQ(found->enabled, control.enabled) << control.name;
      if (control.text) EXPECT_EQ(found->text.toStdString(), control.text) << control.name;
    }
    EXPECT_TRUE(first.unnamed_controls.isEmpty())
        << "controls without an objectName: " << first.unnamed_controls.join(QStringLiteral(", ")).toStdString();
  }
}

// The log viewer, filled and empty with recording off, light and dark:
// its reviewed images, every control named, the rows' texts and the
// empty state's.
TEST_F(GallerySnapshotTest, LogViewerShowsItsRowsOrItsEmptyState) {
  const QDir screenshots(QStringLiteral(CORVANE_SCREENSHOTS "/settings"));
  for (const char* view : {"log-viewer", "log-viewer-empty"}) {
    for (const bool dark : {false, true}) {
      app::ui::SnapshotRequest request;
      request.view = QLatin1String(view);
      request.dark = dark;
      const QString name = app::ui::snapshot_file_name(request);
      SCOPED_TRACE(name.toStdString());
      // Rendered twice for each of the four combinations of view and appearance. The item checks
      // below read only the first, as the second must look the same.
      const app::ui::Snapshot first = render(request);
      const app::ui::Snapshot second = render(request);
      expect_stable_and_reviewed(first, second, QStringLiteral("settings/") + name);
      EXPECT_TRUE(first.unnamed_controls.isEmpty())
          << "controls without an objectName: " << first.unnamed_controls.join(QStringLiteral(", ")).toStdString();
      // The one thing that tells the two views apart; the expectations below are written in terms
      // of it, so each is checked both ways.
      const bool filled = QLatin1String(view) == QLatin1String("log-viewer");
      // These belong to both views. The list includes "logs-copy", which lets the line after the
      // loop read that item without its own null check.
      for (const char* control : {"log-viewer", "logs-level-picker", "logs-source-picker", "logs-errors-only",
                                  "logs-search-field", "logs-refresh", "logs-copy", "logs-done"}) {
        const app::ui::ItemFacts* found = find_item(first, QLatin1String(control));
        ASSERT_NE(found, nullptr) << control;
        EXPECT_TRUE(found->visible) << control;
      }
      // With no entries there is nothing to copy, so the button is visible in both views but
      // enabled only in the filled one.
      EXPECT_EQ(find_item(first, QStringLiteral("logs-copy"))->enabled, filled);
      const app::ui::ItemFacts* list = find_item(first, QStringLiteral("logs-list"));
      ASSERT_NE(list, nullptr);
      // The list and the title of the empty state are each in the tree in both views, and exactly
      // one of the two is visible.
      EXPECT_EQ(list->visible, filled);
      const app::ui::ItemFacts* empty = find_item(first, QStringLiteral("logs-empty-title"));
      ASSERT_NE(empty, nullptr);
      EXPECT_EQ(empty->visible, !filled);
      if (!filled) {
        EXPECT_EQ(empty->text.toStdString(), "No log entries");
        EXPECT_EQ(find_item(first, QStringLiteral("logs-empty-description"))->text.toStdString(),
                  "Recording is off. Choose Standard, use Corvane for a while, then refresh.");
      } else {
        // The count comes from the view's default fixture, so it changes with the number of
        // entries there.
        EXPECT_EQ(find_item(first, QStringLiteral("logs-count"))->text.toStdString(), "7 entries");
      }
    }
  }
}

// The DNS page with Tailscale running and an exit node in use, light and
// dark: the note under the header with its warning; without Tailscale
// (the plain DNS fixture) no note.
TEST_F(GallerySnapshotTest, DnsPageShowsTheTailscaleNoteOnlyWhileItRuns) {
  for (const bool dark : {false, true}) {
    app::ui::SnapshotRequest request;
    request.view = QStringLiteral("window-dns-tailscale");
    request.dark = dark;
    const QString name = app::ui::snapshot_file_name(request);
    SCOPED_TRACE(name.toStdString());
    const app::ui::Snapshot first = render(request);
    const app::ui::Snapshot second = render(request);
    // The picture is "window/" plus the name made from the request, so the light and the dark
    // rendering each have a stored picture in that folder.
    expect_stable_and_reviewed(first, second, QStringLiteral("window/") + name);
    for (const char* item : {"dns-tailscale-note", "dns-tailscale-title", "dns-tailscale-explanation",
                             "dns-tailscale-exit-node"}) {
      const app::ui::ItemFacts* found = find_item(first, QLatin1String(item));
      ASSERT_NE(found, nullptr) << item;
      EXPECT_TRUE(found->visible) << item;
    }
    // Read without a null check because the loop above has already ended the test if the title is
    // missing.
    EXPECT_EQ(find_item(first, QStringLiteral("dns-tailscale-title"))->text.toStdString(), "Tailscale is running");
  }
  // The counterpart, in light only: the same page without Tailscale. No picture is compared,
  // because "window-dns" has its own in the test of the main window's states.
  app::ui::SnapshotRequest plain;
  plain.view = QStringLiteral("window-dns");
  const app::ui::Snapshot without = render(plain);
  const app::ui::ItemFacts* note = find_item(without, QStringLiteral("dns-tailscale-note"));
  // Both a note that was never created and one that is hidden pass.
  EXPECT_TRUE(!note || !note->visible);
}

// The TUN-mode adjustments of the DNS page: each of the four rows opens
// its help topic, a changed row carries the mark and the footer says what
// it means; as narrow as the page gets in the smallest window, every
// figure and control stays inside its card.
TEST_F(GallerySnapshotTest, DnsAdjustmentsHaveTheirHelpAndFitTheNarrowestPage) {
  // Runs at a wide and at the narrowest width with the same checks. The height of 1400 gives the
  // adjustments room below the rest of the page. No picture is compared; the layout is judged by
  // the items' rectangles.
  for (const int width : {760, 540}) {
    SCOPED_TRACE(width);
    app::ui::SnapshotRequest request;
    request.view = QStringLiteral("window-dns");
    request.size = QSize(width, 1400);
    const app::ui::Snapshot shot = render(request);
    ASSERT_FALSE(shot.image.isNull());
    EXPECT_TRUE(shot.warnings.isEmpty()) << shot.warnings.join(QLatin1Char('\n')).toStdString();
    for (const char* row : {"dns-row-resolution-mode", "dns-row-ipv6", "dns-row-respect-rules", "dns-row-hosts"}) {
      // The help button is named after its row: "dns-row-ipv6" has "dns-row-ipv6-help". The mark
      // of a changed row follows the same pattern with "-changed".
      const app::ui::ItemFacts* help = find_item(shot, QLatin1String(row) + QStringLiteral("-help"));
      ASSERT_NE(help, nullptr) << row;
      EXPECT_TRUE(help->visible) << row;
    }
    // The fixture overrides IPv6 only.
    EXPECT_TRUE(find_item(shot, QStringLiteral("dns-row-ipv6-changed"))->visible);
    EXPECT_FALSE(find_item(shot, QStringLiteral("dns-row-resolution-mode-changed"))->visible);
    EXPECT_TRUE(find_item(shot, QStringLiteral("dns-runtime-footer-dot"))->visible);
    EXPECT_EQ(find_item(shot, QStringLiteral("dns-runtime-footer-text"))->text.toStdString(),
              "Marks a changed setting. Changes apply the next time you connect with TUN.");
    // scene_rect is the full extent in window coordinates. shown_rect would not do here, since it
    // is already cut by clipping ancestors and would hide the very overflow the test looks for.
    const QRectF controls = find_item(shot, QStringLiteral("dns-runtime-controls"))->scene_rect;
    for (const char* control : {"dns-runtime-resolution-mode", "dns-runtime-ipv6", "dns-runtime-respect-rules"}) {
      const app::ui::ItemFacts* picker = find_item(shot, QLatin1String(control));
      ASSERT_NE(picker, nullptr) << control;
      // A picker has to end at least 8 units before the card's right edge, so one that merely
      // touches the edge fails too.
      EXPECT_LE(picker->scene_rect.right(), controls.right() - 8) << control;
    }
    // Each figure within its own cell of the card's strip.
    for (const app::ui::ItemFacts& facts : shot.items) {
      if (!facts.visible || !facts.object_name.startsWith(QStringLiteral("dns-metric-value-"))) continue;
      // The last part of the name is the cell's number: "dns-metric-value-2" belongs to
      // "dns-metric-2".
      const QString cell = QStringLiteral("dns-metric-") + facts.object_name.section(QLatin1Char('-'), -1);
      const app::ui::ItemFacts* owner = nullptr;
      // The cell must also be an ancestor, which shows in its path being the beginning of the
      // figure's path. Without that, a cell of the same name elsewhere in the tree could be
      // measured instead.
      for (const app::ui::ItemFacts& other : shot.items)
        if (other.object_name == cell && facts.path.startsWith(other.path)) owner = &other;
      ASSERT_NE(owner, nullptr) << cell.toStdString();
      // Half a unit of slack allows for fractional positions that the layout produces; a real
      // overflow is larger.
      EXPECT_LE(facts.scene_rect.right(), owner->scene_rect.right() + 0.5) << facts.object_name.toStdString();
    }
  }
}

// Covers the model without an application or a renderer: a good object, valid JSON of the wrong
// kind, and JSON that breaks off.
TEST(FixtureModelTest, ReadsOneJsonObjectAndRefusesAnythingElse) {
  QString error;
  const auto model = app::ui::FixtureModel::fromJson(R"({"state": "connected", "proxies": [{"name": "a"}]})", &error);
  ASSERT_NE(model, nullptr) << error.toStdString();
  // Values are read by their JSON key, and an array arrives as a list that keeps its number of
  // entries.
  EXPECT_EQ(model->value(QStringLiteral("state")).toString(), QStringLiteral("connected"));
  EXPECT_EQ(model->value(QStringLiteral("proxies")).toList().size(), 1);

  // An array is valid JSON but not an object, so it gets its own message, different from the one
  // for text that can't be parsed. In both cases the answer is null and `error` holds the reason.
  EXPECT_EQ(app::ui::FixtureModel::fromJson("[1, 2]", &error), nullptr);
  EXPECT_EQ(error, QStringLiteral("the fixture must be one JSON object"));
  EXPECT_EQ(app::ui::FixtureModel::fromJson("{\"state\": ", &error), nullptr);
  // Only the beginning is compared, which leaves the rest of the message free to carry details of
  // the parse error.
  EXPECT_TRUE(error.startsWith(QStringLiteral("the fixture is not valid JSON")));
}

TEST(ImageCompareTest, CountsPixelsBeyondTheChannelTolerance) {
  QImage a(10, 10, QImage::Format_ARGB32);
  a.fill(qRgb(100, 100, 100));
  // The copy shares its pixels with the first image until setPixel writes to it, so the first one
  // stays uniformly grey.
  QImage b = a;
  b.setPixel(0, 0, qRgb(104, 100, 100));  // within tolerance
  b.setPixel(1, 0, qRgb(100, 120, 100));  // beyond
  const app::ui::ImageDifference difference = app::ui::compare_images(a, b, 8);
  // With a tolerance of 8, the pixel moved by 4 levels doesn't count and the one moved by 20 does,
  // leaving one. The largest delta is that same 20.
  EXPECT_EQ(difference.differing_pixels, 1);
  EXPECT_EQ(difference.largest_channel_delta, 20);
  // One pixel of 100 is a share of 0.01, and a share equal to the limit still matches. The next
  // line lowers the limit to 0.001, which that one pixel exceeds.
  EXPECT_TRUE(app::ui::images_match(difference, 0.01));
  EXPECT_FALSE(app::ui::images_match(difference, 0.001));
  // Pictures of different sizes never match, not even with a limit of 1.0 that would let every
  // pixel differ.
  EXPECT_FALSE(app::ui::images_match(app::ui::compare_images(a, QImage(5, 5, QImage::Format_ARGB32), 8), 1.0));
}

}  // namespace
