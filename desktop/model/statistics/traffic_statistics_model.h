#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "desktop/model/runtime/scheduler.h"
#include "desktop/model/runtime/task.h"
#include "kit/policies/traffic_accumulator.h"
#include "kit/stores/traffic_statistics_store.h"
#include "kit/values/traffic_ledger.h"

namespace app {

class TunnelManager;

// The traffic ledger of this machine: per day, per application and per
// node, grown from the telemetry snapshots while the switch is on. The
// stored ledger is read on first use (samples taken before that are kept
// and merged in); new traffic is saved off the main thread at most once a
// minute, and at once when polling stops or the switch goes off. A save's
// completion counts only while the ledger is the one it wrote.
class TrafficStatisticsModel : public QObject {
  Q_OBJECT

 public:
  static constexpr std::int64_t kSaveIntervalSeconds = 60;

  TrafficStatisticsModel(TunnelManager& model, QObject* parent = nullptr);
  ~TrafficStatisticsModel() override;

  // Where the ledger is kept; without a store nothing is read or saved.
  void attachStore(kit::TrafficStatisticsStore store);
  kit::TrafficStatisticsWriter* writer() { return writer_.get(); }

  const kit::TrafficStatisticsLedger& ledger() const { return ledger_; }
  bool isLoaded() const { return isLoaded_; }
  bool hasUnsavedSamples() const { return hasUnsavedSamples_; }
  // Saves started so far.
  int savesStarted() const { return savesStarted_; }
  // The calendar days are counted in (the user's offset from UTC).
  kit::TrafficCalendar calendar;

  void load();
  void ingest(const kit::NetworkTelemetrySnapshot& snapshot, kit::Date at);
  void save(kit::Date at, bool force);
  // Ends once every save and clear started so far is on disk (at once
  // without a store); the main thread does not wait for the disk meanwhile.
  Task<void> flushWrites();
  void clear();
  // Counting starts afresh at `at` (the switch moved): nothing the engine
  // counted before then is counted.
  void resetAccumulator(kit::Date at) { accumulator_.reset(at); }

 signals:
  void ledgerChanged();

 private:
  void markLoaded();

  TunnelManager& model_;
  std::optional<kit::TrafficStatisticsStore> store_;
  std::unique_ptr<kit::TrafficStatisticsWriter> writer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  kit::TrafficStatisticsLedger ledger_;
  kit::TrafficStatisticsAccumulator accumulator_;
  std::optional<kit::Date> savedAt_;
  bool isLoaded_ = false;
  bool hasUnsavedSamples_ = false;
  bool hasLoggedDeferredLoad_ = false;
  std::uint64_t revision_ = 0;
  int savesStarted_ = 0;
};

}  // namespace app
