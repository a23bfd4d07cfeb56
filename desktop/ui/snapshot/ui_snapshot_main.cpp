// ui_snapshot: renders a named view with a fixture model state and writes
// PNGs, one per appearance and reduce-motion setting asked for.
//
//   ui_snapshot --view gallery --out docs/screenshots [--fixture state.json]
//               [--appearance light|dark|both] [--reduce-motion off|on|both]
//               [--size 1040x1320] [--list]
#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>

#include <cstdio>

#include "desktop/ui/design/design_fonts.h"
#include "desktop/ui/snapshot/snapshot_renderer.h"

namespace {

// The answer is the list of values main loops over, so "both" gives two runs with false (light, or
// motion kept) first. Matching is exact and case-sensitive. An unknown word gives an empty list
// with `ok` false, and main must stop on that, since an empty list would render nothing and still
// exit with 0.
QList<bool> choices(const QString& value, const char* on_name, bool* ok) {
  *ok = true;
  if (value == QLatin1String("both")) return {false, true};
  if (value == QLatin1String(on_name) || value == QLatin1String("on")) return {true};
  if (value == QLatin1String("light") || value == QLatin1String("off")) return {false};
  *ok = false;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  QString reason;
  // Qt reads the platform settings when the application object is built, so this has to come
  // first. Exit status 2 stands for a missing requirement or a bad argument, 1 for a failure to
  // create the directory, render or write.
  if (!app::ui::prepare_snapshot_environment(&reason)) {
    std::fprintf(stderr, "ui_snapshot: %s\n", qPrintable(reason));
    return 2;
  }
  QGuiApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Renders a view of the application to PNG files."));
  parser.addHelpOption();
  parser.addOption({QStringLiteral("view"), QStringLiteral("View name or QML file."), QStringLiteral("name"),
                    QStringLiteral("gallery")});
  parser.addOption({QStringLiteral("fixture"), QStringLiteral("JSON model state."), QStringLiteral("file")});
  parser.addOption({QStringLiteral("appearance"), QStringLiteral("light, dark or both."), QStringLiteral("mode"),
                    QStringLiteral("both")});
  parser.addOption({QStringLiteral("reduce-motion"), QStringLiteral("off, on or both."), QStringLiteral("mode"),
                    QStringLiteral("both")});
  parser.addOption({QStringLiteral("size"), QStringLiteral("WIDTHxHEIGHT (default: the view's)."),
                    QStringLiteral("size")});
  parser.addOption({QStringLiteral("out"), QStringLiteral("Output directory."), QStringLiteral("dir"),
                    QStringLiteral(".")});
  parser.addOption({QStringLiteral("list"), QStringLiteral("List the named views.")});
  // process() ends the program itself for --help and for an option it doesn't know.
  parser.process(app);

  // Answered before the fonts are installed, so the list prints even where the bundled face is
  // missing.
  if (parser.isSet(QStringLiteral("list"))) {
    for (const QString& name : app::ui::snapshot_view_names()) std::printf("%s\n", qPrintable(name));
    return 0;
  }
  QString missing;
  if (!app::ui::install_design_fonts(&missing)) {
    std::fprintf(stderr, "ui_snapshot: the bundled face is missing (%s); install fonts-dejavu-core\n",
                 qPrintable(missing));
    return 2;
  }
  bool appearance_ok = false;
  bool motion_ok = false;
  const QList<bool> appearances = choices(parser.value(QStringLiteral("appearance")), "dark", &appearance_ok);
  const QList<bool> motions = choices(parser.value(QStringLiteral("reduce-motion")), "on", &motion_ok);
  if (!appearance_ok || !motion_ok) {
    std::fprintf(stderr, "ui_snapshot: --appearance takes light, dark or both; --reduce-motion off, on or both\n");
    return 2;
  }
  QSize size;
  if (parser.isSet(QStringLiteral("size"))) {
    const QStringList parts = parser.value(QStringLiteral("size")).split(QLatin1Char('x'));
    // toInt() gives 0 for text that is no number, so "1040xabc" becomes 1040 by 0, which isEmpty()
    // refuses just as it refuses the untouched default when there aren't two parts.
    if (parts.size() == 2) size = QSize(parts[0].toInt(), parts[1].toInt());
    if (size.isEmpty()) {
      std::fprintf(stderr, "ui_snapshot: --size takes WIDTHxHEIGHT\n");
      return 2;
    }
  }
  const QDir out(parser.value(QStringLiteral("out")));
  if (!out.exists() && !QDir().mkpath(out.path())) {
    std::fprintf(stderr, "ui_snapshot: cannot create %s\n", qPrintable(out.path()));
    return 1;
  }

  app::ui::SnapshotRenderer renderer;
  // With both options at "both" this makes four pictures: light, light reduced, dark, dark
  // reduced. The first failure ends the run, and pictures written before it stay in the directory.
  for (bool dark : appearances) {
    for (bool reduce : motions) {
      app::ui::SnapshotRequest request;
      request.view = parser.value(QStringLiteral("view"));
      request.fixture_path = parser.value(QStringLiteral("fixture"));
      request.dark = dark;
      request.reduce_motion = reduce;
      request.size = size;
      QString error;
      const app::ui::Snapshot snapshot = renderer.render(request, &error);
      // Warnings go to stderr and don't change the exit status; stdout carries only the paths
      // written, so a script can read them.
      for (const QString& warning : snapshot.warnings) std::fprintf(stderr, "warning: %s\n", qPrintable(warning));
      if (snapshot.image.isNull()) {
        std::fprintf(stderr, "ui_snapshot: %s\n", qPrintable(error));
        return 1;
      }
      const QString path = out.filePath(app::ui::snapshot_file_name(request));
      if (!snapshot.image.save(path, "PNG")) {
        std::fprintf(stderr, "ui_snapshot: cannot write %s\n", qPrintable(path));
        return 1;
      }
      std::printf("%s\n", qPrintable(path));
    }
  }
  return 0;
}
