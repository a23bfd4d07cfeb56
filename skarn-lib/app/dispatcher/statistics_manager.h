#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "skarn-lib/app/dispatcher/flow_table.h"
#include "skarn-lib/app/inbound/failed_listener.h"
#include "skarn-lib/app/dispatcher/tracked.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/common/utils/json_string.h"

namespace skarn::app::dispatcher {

struct UserTraffic {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  bool operator==(const UserTraffic&) const = default;
};

// One connection of a Snapshot: its record (the id, session, start and
// rule never change after registration, so they are read from there without
// a copy), and its byte counts as they were just after the table was walked.
// The record is not owned: the snapshot's pin keeps it alive.
struct ConnectionSnapshot {
  const TrackerInfo* record = nullptr;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
};

// What the controller's connections view shows.
struct Snapshot {
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  std::vector<ConnectionSnapshot> connections;
  std::uint64_t memory = 0;
  // While any copy of it is held, a record that leaves the table is kept by
  // the manager rather than freed, so `connections` stays readable without a
  // shared count per record (taking and dropping thousands of them, each on
  // its own cache line, cost as much as a tenth of a view).
  std::shared_ptr<const void> pin;

  // {"downloadTotal","uploadTotal","connections":[{"id","metadata","upload",
  // "download","start","chains","rule","rulePayload"}],"memory"}, in this
  // order; "start" is RFC 3339 UTC. Written in one pass into one buffer:
  // a dashboard polls this every second with thousands of connections.
  void append_json(std::string& out) const;
  void write_json(utils::JsonText& out) const;
  // About the size of that text, for a buffer that has no earlier one.
  std::size_t json_size_estimate() const;
  std::string json_text() const;
  // The same document as a value (tests and callers that edit it).
  nlohmann::ordered_json to_json() const;
};

// The telemetry answer: totals, speeds, memory, the busiest live connections
// and the flow summaries.
struct TelemetryConnection {
  session::Network network = session::Network::Tcp;
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t start_millis = 0;
  std::string rule;
  std::string rule_payload;
  std::vector<std::string> chain;  // in stored order (first hop appended first)
  // The source application's texts; empty when it or the text is absent.
  std::string signing_identifier;
  std::string executable_path;
};

struct TelemetryFlow {
  FlowKey key;
  std::uint64_t upload = 0;    // stored + live
  std::uint64_t download = 0;  // stored + live
  std::uint64_t total = 0;
  std::uint64_t activity = 0;
  bool live = false;
};

struct TelemetrySnapshot {
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint64_t upload_speed = 0;
  std::uint64_t download_speed = 0;
  std::uint64_t memory = 0;
  // The flow table's activity counter when the snapshot was taken: a flow
  // whose activity number equals it was the last to record traffic.
  std::uint64_t activity_counter = 0;
  std::vector<TelemetryConnection> connections;
  std::vector<TelemetryFlow> flows;
  // Filled by the telemetry's callers from the inbound manager, not by the
  // statistics manager: the listeners that are down with an error.
  std::vector<inbound::FailedListener> failed_listeners;
};

// One per engine: the live-connection table, per-user and per-flow traffic,
// totals and the per-second speeds. Shared by the dispatcher, the wrappers,
// the control loop and the controller.
//
// Locks are plain mutexes held only for table work, never across a
// suspension, so the manager can be used from any thread (the flow engine
// runs several). Lock order: the connection table is always the outer lock;
// the flow table and the user table are taken inside it, never the reverse;
// the closed-connection list's lock is a leaf, never held with another.
class StatisticsManager : public std::enable_shared_from_this<StatisticsManager> {
 public:
  static constexpr std::size_t kMaxTelemetryConnections = 128;
  static constexpr std::size_t kMaxTelemetryFlows = 256;
  // Records of ended connections kept for the flow view, oldest dropped first.
  static constexpr std::size_t kMaxClosedConnections = 1000;
  // Closed since the last compaction before compact_closed copies the list.
  static constexpr std::size_t kCompactAfter = kMaxClosedConnections / 8;

  // Starts the one-second ticker on `executor`; it stops with `token` (or
  // when the manager is gone).
  static std::shared_ptr<StatisticsManager> create(asio::any_io_executor executor,
                                                   runtime::CancellationToken token);
  // Without a ticker (speeds stay 0 unless tick() is called).
  static std::shared_ptr<StatisticsManager> create_without_ticker();

  // Hot path: relaxed atomic adds.
  void add_upload(std::uint64_t n) {
    upload_temp_.fetch_add(n, std::memory_order_relaxed);
    upload_total_.fetch_add(n, std::memory_order_relaxed);
  }
  void add_download(std::uint64_t n) {
    download_temp_.fetch_add(n, std::memory_order_relaxed);
    download_total_.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t upload_total() const { return upload_total_.load(std::memory_order_acquire); }
  std::uint64_t download_total() const { return download_total_.load(std::memory_order_acquire); }
  std::uint64_t upload_speed() const { return upload_speed_.load(std::memory_order_acquire); }
  std::uint64_t download_speed() const { return download_speed_.load(std::memory_order_acquire); }
  // What the ticker does each second: speed := bytes of the last second.
  void tick();

  // Registration (Tracked::register_connection).
  void insert(std::shared_ptr<TrackerInfo> tracker, std::shared_ptr<CloseNotice> notice);
  // The end of a connection (its wrapper was dropped): removes it, records
  // its flow traffic and moves its user shares. No-op when already closed.
  void end_connection(const ConnectionId& id);

  // Closes one connection: removed from the table, traffic recorded, user
  // shares moved, close notice sent. False when it was not there.
  bool close(const ConnectionId& id);
  // Closes every connection; answers how many.
  std::size_t close_all();
  // Closes the connections `select` picks (evaluated under the table lock);
  // answers how many were selected.
  std::size_t close_matching(const std::function<bool(const TrackerInfo&)>& select);

  std::vector<std::shared_ptr<TrackerInfo>> connections() const;
  // The most recently ended connections (closed on request or not), oldest
  // first; at most kMaxClosedConnections.
  std::vector<std::shared_ptr<TrackerInfo>> closed_connections() const;
  std::size_t connection_count() const;
  // Copies the closed connections kept for the view into blocks made one
  // after the other, the originals freed: each was made on its connection's
  // thread between that burst's short-lived blocks and would keep a page of
  // the heap resident on its own once the burst is over. No-op while fewer
  // than kCompactAfter have ended since the last time.
  void compact_closed();
  std::shared_ptr<TrackerInfo> find(const ConnectionId& id) const;
  Snapshot snapshot() const;
  // The connections view's text (Snapshot::json_text of a snapshot taken
  // now), written into a buffer kept between views: an answer of a few
  // megabytes made anew at every poll costs as much in fresh pages as in
  // writing. The buffer is written again only once no earlier answer still
  // holds it, and goes back after kViewKeepTicks ticks without a view, so
  // an engine nobody polls keeps nothing.
  std::shared_ptr<const std::string> connections_view_text();
  static constexpr int kViewKeepTicks = 10;
  // Telemetry: at most min(limit, 128) connections and 256 flows.
  TelemetrySnapshot telemetry(std::uint64_t limit);

  std::map<std::string, UserTraffic> user_traffic() const;
  // What the users moved since the last call: takes the user table (leaving
  // it empty) and adds the unreported shares of live connections, which are
  // zeroed. Users with nothing to report are absent.
  std::map<std::string, UserTraffic> take_user_traffic();
  std::optional<UserTraffic> user_traffic(const std::string& user) const;

  // The flow table, read under its lock (tests and diagnostics).
  void inspect_flows(const std::function<void(const FlowTable&)>& fn) const;

  StatisticsManager() = default;  // use create()

 private:
  struct Entry {
    std::shared_ptr<CloseNotice> notice;
    std::shared_ptr<TrackerInfo> tracker;
    std::size_t slot = 0;  // in entries_
  };
  struct Slot {
    Entry* entry = nullptr;
    const TrackerInfo* record = nullptr;  // entry->tracker, read without going to the node
  };
  using Table = std::unordered_map<ConnectionId, Entry, std::hash<ConnectionId>>;
  // Removes the entry from table_ and entries_; the next one in table_.
  Table::iterator erase_locked(Table::iterator it);
  // With the table lock held, for a record that leaves the table: kept
  // until the last pinned snapshot is gone when one is held.
  void retire_locked(const std::shared_ptr<TrackerInfo>& tracker);
  // The end of a pinned snapshot; frees what was retired meanwhile once no
  // other is left.
  void unpin() const;

  // snapshot(), its list made in `room` (emptied first): the connections
  // view hands back the one of its last answer.
  Snapshot snapshot_in(std::vector<ConnectionSnapshot> room) const;

  // Both with the connection-table lock held.
  void record_flow_locked(const TrackerInfo& tracker,
                          const std::function<FlowKeySet()>& live_keys);
  void move_user_shares(TrackerInfo& tracker);
  // Not under the connection-table lock's order: the closed list's lock is
  // a leaf, taken alone.
  void remember_closed(std::shared_ptr<TrackerInfo> tracker);
  FlowKeySet live_keys_locked() const;

  std::atomic<std::uint64_t> upload_temp_{0};
  std::atomic<std::uint64_t> download_temp_{0};
  std::atomic<std::uint64_t> upload_speed_{0};
  std::atomic<std::uint64_t> download_speed_{0};
  std::atomic<std::uint64_t> upload_total_{0};
  std::atomic<std::uint64_t> download_total_{0};

  mutable std::mutex table_mutex_;
  std::mutex view_mutex_;  // view_buffer_, view_size_ and view_list_
  std::shared_ptr<std::string> view_buffer_;
  // The last view's list of connections, kept for the next with the buffer:
  // made anew, thousands of them take fresh pages at every view.
  std::vector<ConnectionSnapshot> view_list_;
  std::size_t view_size_ = 0;  // of the last answer, reserved for the next
  std::atomic<int> view_idle_ticks_{0};
  Table table_;
  // table_'s entries side by side (their nodes stay where they are): a walk
  // of the map chases one scattered node after another, while this one
  // can read ahead.
  std::vector<Slot> entries_;
  // Snapshots that read records without owning them, and the records that
  // left the table while there were any (both under table_mutex_).
  mutable std::size_t pinned_ = 0;
  mutable std::vector<std::shared_ptr<TrackerInfo>> retired_;
  mutable std::mutex flow_mutex_;
  FlowTable flows_;
  mutable std::mutex user_mutex_;
  std::map<std::string, UserTraffic> users_;
  mutable std::mutex closed_mutex_;
  std::deque<std::shared_ptr<TrackerInfo>> closed_;
  std::size_t closed_since_compaction_ = 0;
};

// The flow key of a live connection (source application and current chain).
FlowKey flow_key_of(const TrackerInfo& tracker);

// When the statistics ticker ticks next, after a tick that was due at
// `due` ran at `now`: one second on, keeping the cadence while ticks run
// on time; after a stall of half a second or more, one second after `now`,
// so a late tick is not followed at once by one that counts next to
// nothing (the rate would read 0 while traffic flows).
std::chrono::steady_clock::time_point next_tick_deadline(std::chrono::steady_clock::time_point due,
                                                         std::chrono::steady_clock::time_point now);

}  // namespace skarn::app::dispatcher
