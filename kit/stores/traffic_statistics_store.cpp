/*
 * Turns the traffic ledger into one JSON file and back, and moves the writing of that file onto a
 * background thread. The store encodes and touches the disk on whichever thread calls it. The
 * writer wraps its saves and clears into jobs, queues them under the mutex and lets a single
 * worker take them in order, so a completion runs after its own write and before the next job
 * starts. Loading does not pass through the queue, so a load can miss a save that is still
 * waiting.
 */
#include "kit/stores/traffic_statistics_store.h"

#include "kit/stores/json_file.h"

namespace kit {
namespace {

// The position carries the meaning: 10 bytes up and 20 down are stored as [10,20], and volume_from
// reads them back in that order.
nlohmann::json volume_json(const TrafficVolume& v) { return nlohmann::json::array({v.uploadBytes, v.downloadBytes}); }
TrafficVolume volume_from(const nlohmann::json& j) {
  return {j.at(0).get<std::uint64_t>(), j.at(1).get<std::uint64_t>()};
}

nlohmann::json table_json(const std::map<std::string, TrafficVolume>& table) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : table) j[k] = volume_json(v);
  return j;
}

std::map<std::string, TrafficVolume> table_from(const nlohmann::json& j) {
  std::map<std::string, TrafficVolume> out;
  for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = volume_from(it.value());
  return out;
}

}  // namespace

Result<TrafficStatisticsLedger> TrafficStatisticsStore::loadResult() const {
  KIT_TRY(auto json, read_json_file(root_, kFile));
  if (!json) return TrafficStatisticsLedger{};
  return json_decode("traffic statistics", [&] {
    TrafficStatisticsLedger ledger;
    const auto& days = json->at("days");
    for (auto it = days.begin(); it != days.end(); ++it) {
      TrafficDay day;
      day.total = volume_from(it.value().at("total"));
      day.apps = table_from(it.value().at("apps"));
      day.nodes = table_from(it.value().at("nodes"));
      ledger.days[it.key()] = std::move(day);
    }
    return ledger;
  });
}

Result<void> TrafficStatisticsStore::save(const TrafficStatisticsLedger& ledger) {
  nlohmann::json days = nlohmann::json::object();
  for (const auto& [key, day] : ledger.days)
    days[key] = {{"total", volume_json(day.total)}, {"apps", table_json(day.apps)}, {"nodes", table_json(day.nodes)}};
  return write_json_file(root_, kFile, {{"version", 1}, {"days", days}});
}

Result<void> TrafficStatisticsStore::clear() { return root_.remove_file(kFile); }

// worker_ is the last member declared, so the mutex, the conditions and the queue exist before
// run() uses them.
TrafficStatisticsWriter::TrafficStatisticsWriter(TrafficStatisticsStore store)
    : store_(std::move(store)), worker_([this] { run(); }) {}

TrafficStatisticsWriter::~TrafficStatisticsWriter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the worker cannot test its condition, miss the change and then sleep
    // through the notification.
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void TrafficStatisticsWriter::save(TrafficStatisticsLedger ledger, Completion completion) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back([this, ledger = std::move(ledger), completion = std::move(completion)] {
      auto result = store_.save(ledger);
      if (completion) completion(std::move(result));
    });
  }
  wake_.notify_one();
}

void TrafficStatisticsWriter::clear(Completion completion) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back([this, completion = std::move(completion)] {
      auto result = store_.clear();
      if (completion) completion(std::move(result));
    });
  }
  wake_.notify_one();
}

void TrafficStatisticsWriter::flush() {
  std::unique_lock lock(mutex_);
  // The running job has already left the queue, so busy_ has to stand for it. Calling this from a
  // completion would wait forever, because busy_ stays true until that completion returns.
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void TrafficStatisticsWriter::whenFlushed(std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(done));
  }
  wake_.notify_one();
}

bool TrafficStatisticsWriter::hasPendingOperations() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty() || busy_;
}

void TrafficStatisticsWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Stopping does not end the loop while jobs remain, which is how the destructor gets the queue
    // drained.
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    auto job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Jobs run unlocked, so other threads can queue work during a disk write and a completion can
    // itself call save or clear.
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace kit
