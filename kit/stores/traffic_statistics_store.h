#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "kit/core/app_group.h"
#include "kit/values/traffic_ledger.h"

namespace kit {

// The traffic ledger on disk.
class TrafficStatisticsStore {
 public:
  static constexpr std::string_view kFile = "Statistics/traffic-ledger.json";

  static TrafficStatisticsStore applicationSupport(AppGroupRoot root) { return TrafficStatisticsStore(std::move(root)); }

  // The saved ledger, an empty one when none is saved.
  Result<TrafficStatisticsLedger> loadResult() const;
  Result<void> save(const TrafficStatisticsLedger& ledger);
  Result<void> clear();

 private:
  explicit TrafficStatisticsStore(AppGroupRoot root) : root_(std::move(root)) {}
  AppGroupRoot root_;
};

// Writes the ledger off the caller's thread, one operation after another,
// so the application never waits for the disk. Completions run on the
// writer's thread.
class TrafficStatisticsWriter {
 public:
  using Completion = std::function<void(Result<void>)>;

  explicit TrafficStatisticsWriter(TrafficStatisticsStore store);
  ~TrafficStatisticsWriter();  // finishes the queued operations
  TrafficStatisticsWriter(const TrafficStatisticsWriter&) = delete;
  TrafficStatisticsWriter& operator=(const TrafficStatisticsWriter&) = delete;

  void save(TrafficStatisticsLedger ledger, Completion completion = {});
  void clear(Completion completion = {});
  // Waits until every operation queued so far has finished.
  void flush();
  // The same without waiting: `done` runs on the writer's thread once every
  // operation queued so far has finished.
  void whenFlushed(std::function<void()> done);
  bool hasPendingOperations() const;

 private:
  void run();

  TrafficStatisticsStore store_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kit
