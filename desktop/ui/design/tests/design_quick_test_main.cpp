// A Qt Quick Test program: every tst_*.qml of QUICK_TEST_DIR, offscreen,
// with the software renderer and the bundled face. The design system's
// program is built from it, and so are the programs of modules above it,
// which name their plugins in QUICK_TEST_EXTRA_PLUGINS.
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QDir>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <cstdio>

#include "desktop/ui/design/design_fonts.h"

Q_IMPORT_QML_PLUGIN(Corvane_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_DesignCorePlugin)
#ifdef QUICK_TEST_EXTRA_PLUGINS
QUICK_TEST_EXTRA_PLUGINS
#endif

namespace {

class DesignTestSetup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral("qrc:/qt/qml")); }
};

bool offscreen_platform_present() {
  const QDir plugins(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
  return !plugins.entryList({QStringLiteral("libqoffscreen*")}).isEmpty();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QUICK_BACKEND", "software");
  qputenv("QSG_RENDER_LOOP", "basic");
  qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!offscreen_platform_present()) {
    std::fprintf(stderr, "skipped: Qt's offscreen platform plugin is not installed\n");
    return 77;
  }
  QGuiApplication app(argc, argv);
  QString missing;
  if (!app::ui::install_design_fonts(&missing)) {
    std::fprintf(stderr, "skipped: the bundled face is missing (%s); install fonts-dejavu-core\n",
                 qPrintable(missing));
    return 77;
  }
  DesignTestSetup setup;
  return quick_test_main_with_setup(argc, argv, QUICK_TEST_NAME, QUICK_TEST_DIR, &setup);
}

#include "design_quick_test_main.moc"
