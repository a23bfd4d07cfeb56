#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace app::testing {

// The one QCoreApplication of a test program (a GUI test's own
// application when it made one first).
inline QCoreApplication& qt_app() {
  if (QCoreApplication* existing = QCoreApplication::instance()) return *existing;
  static int argc = 1;
  static char name[] = "app_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs the Qt event loop until `done` holds or five seconds pass; for
// tests with real processes and sockets.
template <typename Pred>
bool wait_until(Pred done) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  return done();
}

}  // namespace app::testing
