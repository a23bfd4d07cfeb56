// connections_page_benchmark: the connections page with 2,000 live
// connections, updated the way the telemetry does once a second, measured
// as main-thread work per update: the table model's rebuild alone, and the
// rebuild with the page's bindings, delegates and one rendered frame
// (offscreen, software renderer, basic render loop: all of it on the main
// thread). The aim is under 16 ms per update.
//
//   connections_page_benchmark [updates]
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "desktop/model/statistics/connection_table_model.h"
#include "desktop/ui/design/design_fonts.h"

// The QML modules are linked in statically; without these references their plugins are not
// registered and the imports fail. The macro has to stand outside any namespace.
Q_IMPORT_QML_PLUGIN(Corvane_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Corvane_DesignCorePlugin)
Q_IMPORT_QML_PLUGIN(Corvane_ConnectionsPlugin)

namespace {

constexpr int kBenchmarkRows = 2000;

// Everything follows from the row number and the second, with no randomness, so runs can be
// compared. Only the byte counts depend on the second: host, port, start time and program stay the
// same, so each update shows the same connections with new traffic.
std::vector<kit::ConnectionTelemetry> benchmark_connections(int second, bool reorders) {
  static const char* const kApps[] = {"firefox", "thunderbird", "curl", "telegram-desktop", "git", "spotify"};
  static const char* const kChains[] = {"Proxy → Tokyo 2", "DIRECT", "REJECT", "Proxy → Auto → Hong Kong 01"};
  std::vector<kit::ConnectionTelemetry> out;
  out.reserve(kBenchmarkRows);
  for (int i = 0; i < kBenchmarkRows; ++i) {
    kit::ConnectionTelemetry c;
    c.transport = i % 7 == 0 ? kit::NetworkTelemetryTransport::udp : kit::NetworkTelemetryTransport::tcp;
    c.destination = "host" + std::to_string(i) + ".example" + std::to_string(i % 40) + ".com";
    c.destinationPort = static_cast<std::uint16_t>(i % 3 == 0 ? 80 : 443);
    c.startedAtUnixMilliseconds = 1'800'000'000'000ULL - static_cast<std::uint64_t>(i) * 1000;
    // Traffic grows every second; with `reorders` the busiest rows change.
    const std::uint64_t base = static_cast<std::uint64_t>(kBenchmarkRows - i) * 1000;
    // With `reorders`, at second 1 row 0 gets 104729 % 997 = 44, times 5000 = 220,000, and row 1
    // gets 984 * 5000 = 4,920,000. That outweighs the 1000 bytes between neighbours' bases, so row
    // 1 overtakes row 0. Otherwise all rows grow by the same amount and keep their order by
    // traffic.
    const std::uint64_t growth = reorders ? static_cast<std::uint64_t>((i * 7919 + second * 104729) % 997) * 5000
                                          : static_cast<std::uint64_t>(second);
    c.uploadBytes = base / 4 + growth;
    c.downloadBytes = base + growth * 3;
    c.rule = i % 5 == 0 ? "Match" : "DomainSuffix";
    c.rulePayload = i % 5 == 0 ? "" : "example" + std::to_string(i % 40) + ".com";
    c.chain = kChains[i % 4];
    c.sourceExecutablePath = std::string("/usr/bin/") + kApps[i % 6];
    out.push_back(std::move(c));
  }
  return out;
}

struct Figures {
  double median = 0;
  double worst = 0;
};

// Takes its own copy to sort. The list must not be empty; for an even count the median is the
// upper middle, index 15 of 30.
Figures summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the application object, which picks its platform when it is constructed; these
  // replace whatever the caller's environment says.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  qputenv("QSG_RENDER_LOOP", "basic");
  QGuiApplication app(argc, argv);
  // atoi gives 0 for text that is no number, so such an argument, like any below 3, runs 3
  // updates.
  const int updates = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  QString missing;
  app::ui::install_design_fonts(&missing);

  // The model alone.
  for (const bool reorders : {false, true}) {
    app::ConnectionTableModel model;
    // The first fill is not timed: the figures are for updates to a table that already has its
    // rows.
    model.setConnections(benchmark_connections(0, reorders));
    std::vector<double> ms;
    for (int second = 1; second <= updates; ++second) {
      // The list is built before the timer starts and then moved in, so making the test data is
      // not counted.
      auto list = benchmark_connections(second, reorders);
      QElapsedTimer timer;
      timer.start();
      model.setConnections(std::move(list));
      ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    const Figures f = summarise(ms);
    std::printf("model only, %s: median %.2f ms, worst %.2f ms per update of %d rows\n",
                reorders ? "rows reorder" : "order kept", f.median, f.worst, kBenchmarkRows);
  }

  // The page: the update plus the frame it causes.
  QQmlPropertyMap fixture;
  // Stands in for the object the page's bindings read as tunnelManager. It is declared before the
  // engine, so it outlives the engine that refers to it, and it is set on the context before the
  // page is created, so the first evaluation finds it.
  fixture.insert(QStringLiteral("state"), QStringLiteral("connected"));
  fixture.insert(QStringLiteral("statusBadgeTitle"), QStringLiteral("Connected"));
  fixture.insert(QStringLiteral("downloadRate"), 1536);
  fixture.insert(QStringLiteral("uploadRate"), 1023);
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.rootContext()->setContextProperty(QStringLiteral("tunnelManager"), &fixture);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Connections/ConnectionsView.qml")));
  // A failed load gives null, and the cast passes null on, so the one check below covers both a
  // load error and a root that is not an item.
  std::unique_ptr<QObject> root(component.create());
  auto* page = qobject_cast<QQuickItem*>(root.get());
  if (!page) {
    std::fprintf(stderr, "connections_page_benchmark: %s\n", qPrintable(component.errorString()));
    return 1;
  }
  // Found by its objectName, which has to match the one in the QML.
  auto* model = root->findChild<app::ConnectionTableModel*>(QStringLiteral("connections-table-model"));
  QQuickWindow window;
  // This sets only the visual parent; `root` still owns the page.
  page->setParentItem(window.contentItem());
  window.resize(1040, 820);
  page->setSize(QSizeF(1040, 820));
  window.show();
  for (const bool reorders : {false, true}) {
    // Filling the page and drawing its first frame stay outside the timing, so the one-time cost
    // of setting up the scene does not count as an update.
    model->setConnections(benchmark_connections(0, reorders));
    (void)window.grabWindow();
    std::vector<double> ms;
    for (int second = 1; second <= updates; ++second) {
      auto list = benchmark_connections(second, reorders);
      QElapsedTimer timer;
      timer.start();
      model->setConnections(std::move(list));
      // Runs the work the model change has queued, so that it is part of the measured time and its
      // result is in the frame.
      QCoreApplication::processEvents();
      (void)window.grabWindow();  // polish, sync and render one frame
      ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    const Figures f = summarise(ms);
    std::printf("page with a frame, %s: median %.2f ms, worst %.2f ms per update (aim: under 16 ms)\n",
                reorders ? "rows reorder" : "order kept", f.median, f.worst);
  }
  // The window is declared after `root` and so is destroyed first; the page is taken out of it
  // while both still exist.
  page->setParentItem(nullptr);
  return 0;
}
