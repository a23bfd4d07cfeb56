// corvane: the desktop application. It lives in the tray and shows its
// main window on request; every orderly end (its Quit, a quit asked by
// another launch, SIGTERM) disconnects the tunnel first.
//
//   corvane [--autostart] [--profile FILE] [--connect] [--quit]
//           [--provider PROGRAM ARGS... --] [corvane://LINK ...]
//   corvane --version
//
// One instance runs per user: a later launch hands its links to it (or
// asks it to show its window, or with --quit to quit) and ends.
//
// --autostart   started at login: no window, only the tray
// --profile     use FILE as the active profile for this run (not stored)
// --connect     connect once the model is prepared
// --provider    how to run the packet-tunnel provider (scripted runs)
// --quit        ask the running instance to quit (orderly: it disconnects first)
// --version     print the version and end (no display needed)
#include <cstdlib>
#include <QApplication>
#include <QFileInfo>
#include <QIcon>

#include <cstdio>
#include <string>

#include "desktop/app/corvane/corvane_app.h"
#include "desktop/ui/shell/single_instance.h"

namespace {

std::optional<app::CorvaneOptions> parse_options(int argc, char** argv) {
  app::CorvaneOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--autostart") {
      o.autostart = true;
    } else if (a == "--quit") {
      o.quit = true;
    } else if (a == "--connect") {
      o.connect = true;
    } else if (a == "--profile" && i + 1 < argc) {
      o.profile = argv[++i];
    } else if (a == "--provider" && i + 1 < argc) {
      app::ProviderProgram program{argv[++i], {}, {}};
      while (i + 1 < argc && std::string(argv[i + 1]) != "--") program.arguments.push_back(argv[++i]);
      if (i + 1 < argc) ++i;  // the closing "--"
      o.provider = std::move(program);
    } else if (a.rfind("corvane:", 0) == 0) {
      o.urls.push_back(a);
    } else if (a.rfind("-", 0) == 0 && a.rfind("-qwindow", 0) != 0 && a != "-platform") {
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before the application object, which needs a display.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("corvane %s\n", CORVANE_VERSION);
    return 0;
  }
  // The QML engine caches compiled views under the application's name
  // ("Corvane"); they belong in the one cache folder of the app, where
  // its other files live and whence uninstalling removes them.
  if (!std::getenv("QML_DISK_CACHE_PATH")) {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const std::string root = cache && *cache == '/' ? std::string(cache) : std::string(home ? home : "/tmp") + "/.cache";
    setenv("QML_DISK_CACHE_PATH", (root + "/corvane/qmlcache").c_str(), 0);
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Corvane"));
  QApplication::setDesktopFileName(QStringLiteral("corvane"));
  // The installed icon, the package's file beside the program (Qt's theme
  // lookup answers a non-null but empty icon in a session without an icon
  // theme); else the theme's, none when run from the build tree.
  const QString installed =
      QCoreApplication::applicationDirPath() + QStringLiteral("/../share/icons/hicolor/256x256/apps/corvane.png");
  const QIcon icon = QFileInfo::exists(installed) ? QIcon(installed) : QIcon::fromTheme(QStringLiteral("corvane"));
  QApplication::setWindowIcon(icon);
  QApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: corvane [--autostart] [--profile FILE] [--connect] [--quit] [--provider PROGRAM ARGS... --] "
                 "[corvane://LINK ...]\n       corvane --version\n");
    return 2;
  }
  // A running instance takes this launch's requests.
  QStringList requests;
  for (const auto& url : options->urls) requests << QStringLiteral("open ") + QString::fromStdString(url);
  if (options->quit) {
    requests = {QStringLiteral("quit")};
  } else if (requests.isEmpty() && !options->autostart) {
    requests << QStringLiteral("show");
  }
  app::SingleInstance instance;
  if (instance.forward(requests)) return 0;
  if (options->quit) {
    std::fprintf(stderr, "corvane: not running\n");
    return 1;
  }
  // Another launch may have won the race to listen: hand it over then.
  if (!instance.listen() && instance.forward(requests)) return 0;
  std::function<void()> sweep;
  int status = 0;
  {
    app::CorvaneApp corvane(application, std::move(*options), instance);
    status = corvane.run();
    sweep = corvane.exitSweep();
  }
  if (sweep) sweep();
  return status;
}
