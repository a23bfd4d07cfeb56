// The traffic statistics sheet's reading of the recorded ledger and its
// switch, load and clear.
#include <algorithm>

#include "desktop/model/statistics/traffic_statistics_model.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "desktop/ui/window/main_window_model.h"
#include "kit/values/source_app_identity.h"

namespace app {
namespace {

// The name an application key stands for: an executable path shows as
// the name the system gives it, any other key as it is.
QString traffic_app_name(const std::string& key) {
  if (!key.empty() && key.front() == '/') {
    if (auto identity = kit::SourceAppIdentity::make("", key); identity && !identity->fallbackName.empty())
      return QString::fromStdString(identity->fallbackName);
  }
  return QString::fromStdString(key);
}

// Largest first by upload + download; equal volumes keep the ledger's order.
QVariantList traffic_entries(const std::map<std::string, kit::TrafficVolume>& volumes, bool apps) {
  std::vector<std::pair<std::string, kit::TrafficVolume>> sorted(volumes.begin(), volumes.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.total() > b.second.total(); });
  QVariantList list;
  for (const auto& [id, volume] : sorted) {
    list.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(id)},
                            {QStringLiteral("name"), apps ? traffic_app_name(id) : QString::fromStdString(id)},
                            {QStringLiteral("download"), static_cast<double>(volume.downloadBytes)},
                            {QStringLiteral("upload"), static_cast<double>(volume.uploadBytes)}});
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
