/*
 * Turns telemetry snapshots into a per-day traffic ledger and keeps it on disk through a
 * background writer. A snapshot passes from ingest through the accumulator, which yields what is
 * new since the last one, into the ledger, and then to save, which throttles. Writer completions
 * come back through the scheduler and check alive_, and for saves revision_, before they touch the
 * model. Samples arriving before attachStore gather in memory and are merged with the stored days
 * by the first load that finds a store.
 */
#include "desktop/model/statistics/traffic_statistics_model.h"

#include "desktop/model/runtime/one_shot.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {

TrafficStatisticsModel::TrafficStatisticsModel(TunnelManager& model, QObject* parent)
    : QObject(parent), model_(model) {}

TrafficStatisticsModel::~TrafficStatisticsModel() {
  *alive_ = false;
  writer_.reset();  // finishes what is queued; completions find the model gone
}

void TrafficStatisticsModel::attachStore(kit::TrafficStatisticsStore store) {
  // The copy for load is taken first, because the next line moves the argument into the writer.
  store_ = store;
  writer_ = std::make_unique<kit::TrafficStatisticsWriter>(std::move(store));
}

void TrafficStatisticsModel::markLoaded() {
  isLoaded_ = true;
  hasLoggedDeferredLoad_ = false;
}

void TrafficStatisticsModel::load() {
  if (isLoaded_) return;
  if (!store_) {
    // ingest calls load for every snapshot, so this flag keeps a missing store from logging each
    // time. isLoaded_ stays false, which lets a later call try again once a store is attached.
    if (!hasLoggedDeferredLoad_) {
      hasLoggedDeferredLoad_ = true;
      TunnelManager::log().error("stage=loadTrafficStatistics deferred");
    }
    return;
  }
  auto stored = store_->loadResult();
  if (!stored.ok()) {
    // The file does not read: the next save writes a fresh one.
    TunnelManager::log().error("stage=loadTrafficStatistics unreadable setAside=true");
    markLoaded();
    return;
  }
  if (!stored->days.empty()) {
    ledger_ = stored->merging(ledger_);
    emit ledgerChanged();
  }
  markLoaded();
}

void TrafficStatisticsModel::ingest(const kit::NetworkTelemetrySnapshot& snapshot, kit::Date at) {
  if (!model_.isTrafficStatisticsEnabled()) return;
  load();
  std::optional<kit::Date> sessionStart;
  if (const auto& manager = model_.manager(); manager && manager->connection()) {
    sessionStart = manager->connection()->connectedDate();
  }
  auto added = accumulator_.ingest(snapshot, sessionStart, at, kit::source_app_grouping_key);
  // A sample without traffic returns before revision_ moves, so it does not turn a running save's
  // completion stale.
  if (added.total.total() == 0) return;
  kit::TrafficStatisticsLedger sample;
  sample.days[kit::TrafficStatisticsLedger::dayKey(at, calendar)] =
      kit::TrafficDay{added.total, std::move(added.apps), std::move(added.nodes)};
  ledger_ = ledger_.merging(sample);
  emit ledgerChanged();
  hasUnsavedSamples_ = true;
  ++revision_;
  save(at, false);
}

void TrafficStatisticsModel::save(kit::Date at, bool force) {
  if (!isLoaded_ || !hasUnsavedSamples_ || !writer_) return;
  if (!force && savedAt_ && at - *savedAt_ < std::chrono::seconds(kSaveIntervalSeconds)) return;
  savedAt_ = at;
  ++savesStarted_;
  // If revision 7 is being written and a sample raises it to 8, the completion for 7 is ignored
  // and hasUnsavedSamples_ stays true for the next save.
  const auto revision = revision_;
  auto alive = alive_;
  auto& scheduler = model_.scheduler();
  writer_->save(ledger_, [this, alive, revision, &scheduler](kit::Result<void> done) {
    const bool ok = done.ok();
    scheduler.post([this, alive, revision, ok] {
      if (!*alive || revision != revision_) return;  // a newer save or a clear answers for the ledger
      if (ok) {
        hasUnsavedSamples_ = false;
      } else {
        // Forgetting the save time lets the next sample retry at once instead of waiting out the
        // interval.
        savedAt_.reset();
        TunnelManager::log().error("stage=saveTrafficStatistics failed");
      }
    });
  });
}

Task<void> TrafficStatisticsModel::flushWrites() {
  if (!writer_) co_return;
  OneShot<bool> flushed;
  auto& scheduler = model_.scheduler();
  writer_->whenFlushed([flushed, &scheduler] { scheduler.post([flushed] { flushed.complete(true); }); });
  auto waiting = flushed.wait();
  co_await waiting;
}

void TrafficStatisticsModel::clear() {
  // An emptied ledger counts as loaded; otherwise a later load could merge stored days back into
  // it.
  isLoaded_ = true;
  ledger_ = {};
  emit ledgerChanged();
  accumulator_.reset();
  savedAt_.reset();
  hasUnsavedSamples_ = false;
  ++revision_;
  if (!writer_) return;
  auto alive = alive_;
  auto& scheduler = model_.scheduler();
  writer_->clear([alive, &scheduler](kit::Result<void> done) {
    if (done.ok()) return;
    scheduler.post([alive] {
      if (*alive) TunnelManager::log().error("stage=clearTrafficStatistics failed");
    });
  });
}

}  // namespace app
