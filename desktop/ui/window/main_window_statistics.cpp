// The traffic statistics sheet's reading of the recorded ledger and its
// switch, load and clear.
#include <algorithm>

#include "desktop/model/statistics/connection_table_model.h"
#include "desktop/model/statistics/traffic_statistics_model.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "desktop/ui/window/main_window_model.h"

namespace app {
namespace {

// An application key as the connections page shows its app: an
// executable path by its desktop entry's name and icon (the file's name
// without one), any other key as it is.
SourceAppPresentation traffic_app(const std::string& key) {
  if (!key.empty() && key.front() == '/') return source_app_presentation(SourceAppDirectory::shared(), "", key);
  return SourceAppPresentation{key, key, key, {}};
}

// Largest first by upload + download; equal volumes keep the ledger's order.
QVariantList traffic_entries(const std::map<std::string, kit::TrafficVolume>& volumes, bool apps) {
  std::vector<std::pair<std::string, kit::TrafficVolume>> sorted(volumes.begin(), volumes.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.total() > b.second.total(); });
  QVariantList list;
  for (const auto& [id, volume] : sorted) {
    QVariantMap entry{{QStringLiteral("id"), QString::fromStdString(id)},
                      {QStringLiteral("name"), QString::fromStdString(id)},
                      {QStringLiteral("download"), static_cast<double>(volume.downloadBytes)},
                      {QStringLiteral("upload"), static_cast<double>(volume.uploadBytes)}};
    if (apps) {
      const SourceAppPresentation app = traffic_app(id);
      entry.insert(QStringLiteral("name"), QString::fromStdString(app.displayName));
      entry.insert(QStringLiteral("detail"), QString::fromStdString(app.detail));
      entry.insert(QStringLiteral("icon"), QString::fromStdString(app.icon));
    }
    list.append(entry);
  }
  return list;
}

}  // namespace

bool MainWindowModel::isTrafficStatisticsEnabled() const { return tunnel_.isTrafficStatisticsEnabled(); }
bool MainWindowModel::hasRecordedTrafficStatistics() const { return !tunnel_.statistics().ledger().days.empty(); }

QVariantMap MainWindowModel::trafficStatisticsSummary(int days) const {
  const auto& statistics = tunnel_.statistics();
  const kit::TrafficDay summary =
      statistics.ledger().summary(std::max(1, days), tunnel_.scheduler().wall_now(), statistics.calendar);
  return QVariantMap{{QStringLiteral("download"), static_cast<double>(summary.total.downloadBytes)},
                     {QStringLiteral("upload"), static_cast<double>(summary.total.uploadBytes)},
                     {QStringLiteral("apps"), traffic_entries(summary.apps, true)},
                     {QStringLiteral("nodes"), traffic_entries(summary.nodes, false)}};
}

void MainWindowModel::loadTrafficStatistics() { tunnel_.statistics().load(); }
void MainWindowModel::setTrafficStatisticsEnabled(bool enabled) { tunnel_.setTrafficStatisticsEnabled(enabled); }
void MainWindowModel::clearTrafficStatistics() { tunnel_.statistics().clear(); }

}  // namespace app
