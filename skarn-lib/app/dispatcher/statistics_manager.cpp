/*
 * Keeps the table of live connections and turns it into a JSON view, a telemetry answer, per-user
 * totals and per-flow totals. A connection enters through insert and leaves through end_connection
 * or one of the close calls, which take it out of the table, book its traffic and then put its
 * record on the closed list. Views copy bare record pointers under the table lock and pin them, so
 * that formatting runs without that lock. A coroutine that holds only a weak reference ticks once
 * a second to publish speeds, drop idle view buffers and compact the closed list.
 */
#include "skarn-lib/app/dispatcher/statistics_manager.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "skarn-lib/app/dispatcher/heap_return.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/utils/json_string.h"
#include "skarn-lib/common/utils/rfc3339.h"
#include "skarn-lib/session/connection_metadata.h"
#include "skarn-lib/session/process_memory.h"

namespace skarn::app::dispatcher {

namespace {

// Holds a strong reference only inside the inner block, never across the wait, so the ticker
// cannot keep the manager alive. Once the last owner is gone, the next wake-up finds the weak
// pointer empty and the coroutine ends.
asio::awaitable<void> run_ticker(std::weak_ptr<StatisticsManager> weak,
                                 runtime::CancellationToken token) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  // The callback may run on whichever thread cancels, and a steady_timer must not be used from two
  // threads at once, so the cancel is posted to the timer's executor. The shared pointer keeps the
  // timer valid until that posted call has run.
  auto stop = token.on_cancel([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  auto next = std::chrono::steady_clock::now();
  HeapReturnPolicy heap;
  IdleHeapCheck idle_heap;
  while (!token.is_cancelled()) {
    {
      auto manager = weak.lock();
      if (!manager) co_return;
      manager->tick();
      // Both branches compact first: the copies let the scattered originals go, and only then is
      // there free heap worth returning. The idle check is asked only on ticks where the policy
      // declines.
      if (heap.observe(manager->connection_count())) {
        manager->compact_closed();
        return_free_heap();
      } else if (idle_heap.due()) {
        manager->compact_closed();
        post_return_free_heap_if_held();
      }
    }
    next = next_tick_deadline(next, std::chrono::steady_clock::now());
    timer->expires_at(next);
    // as_tuple delivers a cancelled wait as an error code instead of an exception. The code is
    // ignored because the loop condition looks at the token itself.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

std::chrono::steady_clock::time_point next_tick_deadline(std::chrono::steady_clock::time_point due,
                                                         std::chrono::steady_clock::time_point now) {
  constexpr auto kTick = std::chrono::seconds(1);
  constexpr auto kStall = std::chrono::milliseconds(500);
  // With a tick due at 10.0 s, a run at 10.1 s gives 11.0 s, so small delays do not add up. A run
  // at 10.5 s already counts as a stall and gives 11.5 s.
  if (now - due >= kStall) return now + kTick;
  return due + kTick;
}

// A missing application and a missing text both become an empty string, so connections without a
// known application share one key per chain. telemetry() builds the same key by hand: change both
// together, or live traffic will no longer match the stored rows.
FlowKey flow_key_of(const TrackerInfo& tracker) {
  FlowKey key;
  if (const auto& app = tracker.session.source_app) {
    key.signing_identifier = app->signing_identifier.value_or("");
    key.executable_path = app->executable_path.value_or("");
  }
  if (tracker.chain) key.chain = tracker.chain->names();
  return key;
}

namespace {

// The 36-character hyphenated lower-case form, written in place.
void append_id(utils::JsonText& out, const ConnectionId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* text = out.room(36);
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits: 32
    // digits and 4 hyphens fill the 36 characters asked for exactly.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = kHex[id.data[i] >> 4];
    text[at++] = kHex[id.data[i] & 0xf];
  }
  out.advance(36);
}

// Writes only the names and the commas between them. The brackets belong to the cached text around
// it, so an empty chain leaves "[]".
void append_chain(utils::JsonText& out, const std::vector<std::string>& chain) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i) out.raw(',');
    out.string(chain[i]);
  }
}

// The parts of a connection's entry that never change, written once.
void make_view_text(const TrackerInfo& t) {
  utils::JsonText out(t.view_text);
  out.raw("{\"id\":\"");
  append_id(out, t.id);
  out.raw("\",\"metadata\":");
  session::append_connection_metadata(out, t.session);
  out.raw(",\"upload\":");
  out.finish();
  // The head ends just after "upload":, so a number can follow directly. The fixed pieces before
  // it take 7 + 36 + 13 + 10 = 66 characters, plus the length of the metadata.
  t.view_text_head = static_cast<std::uint32_t>(t.view_text.size());
  out.raw(",\"start\":\"");
  out.advance(utils::write_rfc3339_utc(out.room(utils::kRfc3339MaxSize), t.start));
  out.raw("\",\"chains\":[");
  out.finish();
  t.view_text_start = static_cast<std::uint32_t>(t.view_text.size());
  // The names are read once, so the count stored below belongs to exactly the names written here.
  // A name appended later makes the chain's size differ from that count, which is how write_json
  // notices.
  const std::vector<std::string> chain = t.chain ? t.chain->names() : std::vector<std::string>{};
  append_chain(out, chain);
  out.finish();
  t.view_text_chain_end = static_cast<std::uint32_t>(t.view_text.size());
  t.view_text_chain_names = static_cast<std::uint32_t>(chain.size());
  out.raw("],\"rule\":");
  out.string(t.rule);
  out.raw(",\"rulePayload\":");
  out.string(t.rule_payload);
  out.raw('}');
  out.finish();
  t.view_text.shrink_to_fit();
}

// About what one connection takes, so that the answer grows its buffer once
// or twice rather than at every connection.
constexpr std::size_t kTypicalConnectionText = 420;

// How many connections ahead a walk over a snapshot asks for the memory it
// will read: each connection's record, chain and text sit apart on the
// heap, and thousands of them do not stay in the cache between views.
constexpr std::size_t kReadAhead = 8;

// In two steps: first the record's fields the walk reads (their addresses
// need nothing loaded), then, once the record is near, what it points to.
void prefetch_record(const TrackerInfo& t) {
  __builtin_prefetch(&t.upload);
  __builtin_prefetch(&t.view_text);
}

void prefetch_pointed(const TrackerInfo& t) {
  __builtin_prefetch(t.view_text.data());
  if (t.chain) __builtin_prefetch(t.chain.get());
}

}  // namespace

// For 1000 connections this gives 128 + 420,000 = 420,128 bytes. It is only a starting size; the
// text may be longer or shorter.
std::size_t Snapshot::json_size_estimate() const { return 128 + connections.size() * kTypicalConnectionText; }

void Snapshot::append_json(std::string& text) const {
  utils::JsonText out(text);
  out.reserve(json_size_estimate());
  write_json(out);
}

void Snapshot::write_json(utils::JsonText& out) const {
  out.raw("{\"downloadTotal\":");
  out.number(download_total);
  out.raw(",\"uploadTotal\":");
  out.number(upload_total);
  out.raw(",\"connections\":[");
  std::vector<std::string> chain;
  for (std::size_t n = 0; n < connections.size(); ++n) {
    // Record n + 16 is fetched first, and what record n + 8 points to second: by then that record
    // was asked for eight steps ago, so reading its pointers should not stall. The bounds checks
    // end the read-ahead near the end of the list.
    if (n + 2 * kReadAhead < connections.size()) prefetch_record(*connections[n + 2 * kReadAhead].record);
    if (n + kReadAhead < connections.size()) prefetch_pointed(*connections[n + kReadAhead].record);
    const auto& c = connections[n];
    const TrackerInfo& t = *c.record;
    // The acquire load pairs with the release store below: a thread that sees true also sees the
    // finished text and offsets, and skips call_once. Threads that see false meet in call_once,
    // where one writes and the others wait.
    if (!t.view_text_made.load(std::memory_order_acquire)) {
      std::call_once(t.view_text_once, [&t] {
        make_view_text(t);
        t.view_text_made.store(true, std::memory_order_release);
      });
    }
    const std::string_view fixed = t.view_text;
    if (n) out.raw(',');
    out.raw(fixed.substr(0, t.view_text_head));
    out.number(c.upload);
    out.raw(",\"download\":");
    out.number(c.download);
    // The chain as written with the rest, unless a name was appended since.
    if (!t.chain || t.chain->size() == t.view_text_chain_names) {
      out.raw(fixed.substr(t.view_text_head));
      continue;
    }
    // The chain has grown, so the entry is put together from the cached text up to the opening
    // bracket, the current names, and the cached text from the closing bracket on. The cache
    // itself stays as it is, since other views may be reading it.
    out.raw(fixed.substr(t.view_text_head, t.view_text_start - t.view_text_head));
    chain = t.chain->names();  // under the chain's own lock
    append_chain(out, chain);
    out.raw(fixed.substr(t.view_text_chain_end));
  }
  out.raw("],\"memory\":");
  out.number(memory);
  out.raw('}');
}

std::string Snapshot::json_text() const {
  std::string out;
  append_json(out);
  return out;
}

// Parsing the written text keeps the two forms from drifting apart, and ordered_json keeps the
// keys in the order written.
nlohmann::ordered_json Snapshot::to_json() const { return nlohmann::ordered_json::parse(json_text()); }

std::shared_ptr<StatisticsManager> StatisticsManager::create(asio::any_io_executor executor,
                                                             runtime::CancellationToken token) {
  auto manager = std::make_shared<StatisticsManager>();
  // The shared pointer converts to the weak one the coroutine takes, so its frame owns nothing;
  // the caller gets the only strong reference.
  asio::co_spawn(executor, run_ticker(manager, std::move(token)), asio::detached);
  return manager;
}

std::shared_ptr<StatisticsManager> StatisticsManager::create_without_ticker() {
  return std::make_shared<StatisticsManager>();
}

// Takes the kept list and buffer for itself, formats without holding the view lock, then hands
// back the sizes and the list. The snapshot is declared before the last lock and so is destroyed
// after it: the pin ends, and takes the table lock, with the view lock already free.
std::shared_ptr<const std::string> StatisticsManager::connections_view_text() {
  view_idle_ticks_.store(0, std::memory_order_relaxed);
  std::vector<ConnectionSnapshot> room;
  {
    std::lock_guard lock(view_mutex_);
    room.swap(view_list_);  // a concurrent view makes its own
  }
  Snapshot now = snapshot_in(std::move(room));
  std::shared_ptr<std::string> buffer;
  {
    std::lock_guard lock(view_mutex_);
    // One owner left means every answer that held it was sent; the fence
    // orders their last reads before the writes below.
    if (view_buffer_ && view_buffer_.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
    } else {
      view_buffer_ = std::make_shared<std::string>();
    }
    // This second owner marks the buffer as busy: a concurrent view now counts two and makes its
    // own. The answer returned to the caller keeps the count up for as long as it is held.
    buffer = view_buffer_;
    // Room for the last answer and some more, zeroed only where the last
    // answer did not reach.
    const std::size_t room = view_size_ ? view_size_ + view_size_ / 8 : now.json_size_estimate();
    buffer->resize(std::max(buffer->capacity(), room));
  }
  // Writing outside the lock: a concurrent view finds the buffer held and
  // takes a fresh one.
  {
    utils::JsonText out(*buffer, 0);
    now.write_json(out);
  }
  std::lock_guard lock(view_mutex_);
  view_size_ = buffer->size();
  // The larger of the two lists is kept. Its record pointers may be stale by the next view, which
  // is harmless only because snapshot_in clears the list before using it.
  if (view_list_.capacity() < now.connections.capacity()) view_list_.swap(now.connections);
  return buffer;
}

void StatisticsManager::tick() {
  // fetch_add returns the old value, hence the + 1. Testing for equality frees the buffers once,
  // on the tenth tick after a view, and spares later idle ticks the lock.
  if (view_idle_ticks_.fetch_add(1, std::memory_order_relaxed) + 1 == kViewKeepTicks) {
    std::lock_guard lock(view_mutex_);
    view_buffer_.reset();  // an answer still being sent keeps its own
    view_list_ = {};
  }
  // The exchange reads and zeroes in one step, so bytes added meanwhile count in this tick or the
  // next but are not lost between a read and a reset.
  upload_speed_.store(upload_temp_.exchange(0, std::memory_order_acq_rel), std::memory_order_release);
  download_speed_.store(download_temp_.exchange(0, std::memory_order_acq_rel),
                        std::memory_order_release);
}

void StatisticsManager::insert(std::shared_ptr<TrackerInfo> tracker, std::shared_ptr<CloseNotice> notice) {
  std::lock_guard lock(table_mutex_);
  auto id = tracker->id;
  auto [it, fresh] = table_.try_emplace(id);
  // With an id already in the table, the entry and its slot are reused and only the record and
  // notice change. The old record has to be retired before the assignment below drops the entry's
  // reference, as a pinned snapshot may still read it.
  if (!fresh) retire_locked(it->second.tracker);
  it->second.notice = std::move(notice);
  it->second.tracker = std::move(tracker);
  if (fresh) {
    it->second.slot = entries_.size();
    // The address stays valid because unordered_map does not move its elements when it rehashes;
    // only erasing the entry ends it.
    entries_.push_back({&it->second, nullptr});
  }
  entries_[it->second.slot].record = it->second.tracker.get();
}

// Removes from entries_ in constant time by moving the last slot into the gap. Erasing B from A,
// B, C, D leaves A, D, C and sets D's slot to 1. When the erased entry is itself the last, it is
// copied onto itself and popped. The slot numbers must be right before table_.erase destroys the
// entry.
StatisticsManager::Table::iterator StatisticsManager::erase_locked(Table::iterator it) {
  retire_locked(it->second.tracker);
  const Slot last = entries_.back();
  entries_[it->second.slot] = last;
  last.entry->slot = it->second.slot;
  entries_.pop_back();
  return table_.erase(it);
}

void StatisticsManager::retire_locked(const std::shared_ptr<TrackerInfo>& tracker) {
  if (pinned_ > 0 && tracker) retired_.push_back(tracker);
}

void StatisticsManager::unpin() const {
  std::vector<std::shared_ptr<TrackerInfo>> freed;
  {
    std::lock_guard lock(table_mutex_);
    // Only the last of several overlapping snapshots frees anything: retired records are not tied
    // to one snapshot, so they wait until none is left.
    if (--pinned_ == 0) freed.swap(retired_);
  }
  // The records are freed here, after the lock.
}

// Leaves out connections that have moved no bytes, just as record_flow_locked books nothing for
// them.
FlowKeySet StatisticsManager::live_keys_locked() const {
  FlowKeySet live;
  for (const auto& [id, e] : table_) {
    if (e.tracker->upload.load(std::memory_order_acquire) != 0 ||
        e.tracker->download.load(std::memory_order_acquire) != 0) {
      live.insert(flow_key_of(*e.tracker));
    }
  }
  return live;
}

// live_keys is a function because building the set walks the whole table, which is needed only
// when the flow table has outgrown its limit. The flow lock is dropped during that walk; the table
// lock the caller holds keeps other bookkeeping from changing the table or the flows in the gap.
void StatisticsManager::record_flow_locked(const TrackerInfo& tracker,
                                           const std::function<FlowKeySet()>& live_keys) {
  std::uint64_t up = tracker.upload.load(std::memory_order_acquire);
  std::uint64_t down = tracker.download.load(std::memory_order_acquire);
  if (up == 0 && down == 0) return;
  FlowKey key = flow_key_of(tracker);
  bool over = false;
  {
    std::lock_guard flock(flow_mutex_);
    flows_.record_traffic(key, up, down);
    over = flows_.size() > FlowTable::kPruneAbove;
  }
  if (over) {
    FlowKeySet live = live_keys();  // reads chains; not under the flow lock
    std::lock_guard flock(flow_mutex_);
    flows_.prune(live);
  }
}

// Zeroing the shares as they are read means a byte reaches the user table once: either here or
// through take_user_traffic. Returning before users_ is indexed avoids creating a row for a user
// with nothing to report.
void StatisticsManager::move_user_shares(TrackerInfo& tracker) {
  std::uint64_t up = tracker.user_upload.exchange(0, std::memory_order_acq_rel);
  std::uint64_t down = tracker.user_download.exchange(0, std::memory_order_acq_rel);
  if (!tracker.session.inbound_user || (up == 0 && down == 0)) return;
  std::lock_guard ulock(user_mutex_);
  auto& u = users_[*tracker.session.inbound_user];
  u.upload += up;
  u.download += down;
}

void StatisticsManager::remember_closed(std::shared_ptr<TrackerInfo> tracker) {
  std::lock_guard lock(closed_mutex_);
  if (closed_.size() >= kMaxClosedConnections) closed_.pop_front();
  closed_.push_back(std::move(tracker));
  ++closed_since_compaction_;
}

namespace {

// A closed connection's record made anew on this thread, its chain too; the
// view's cached text is left to be made again.
std::shared_ptr<TrackerInfo> fresh_copy(const TrackerInfo& old) {
  auto copy = std::make_shared<TrackerInfo>();
  copy->id = old.id;
  copy->session = old.session;
  copy->upload.store(old.upload.load(std::memory_order_relaxed), std::memory_order_relaxed);
  copy->download.store(old.download.load(std::memory_order_relaxed), std::memory_order_relaxed);
  copy->user_upload.store(old.user_upload.load(std::memory_order_relaxed), std::memory_order_relaxed);
  copy->user_download.store(old.user_download.load(std::memory_order_relaxed), std::memory_order_relaxed);
  copy->start = old.start;
  // A new chain rather than a shared pointer to the old one, which would keep the old chain's
  // block in use.
  if (old.chain) copy->chain = std::make_shared<ProxyChain>(old.chain->names());
  copy->rule = old.rule;
  copy->rule_payload = old.rule_payload;
  return copy;
}

}  // namespace

void StatisticsManager::compact_closed() {
  std::lock_guard lock(closed_mutex_);
  // The threshold is 1000 / 8 = 125 ended connections, counted by remember_closed even when the
  // list is full and its length no longer changes.
  if (closed_since_compaction_ < kCompactAfter) return;
  closed_since_compaction_ = 0;
  std::deque<std::shared_ptr<TrackerInfo>> fresh;
  for (const auto& old : closed_) fresh.push_back(fresh_copy(*old));
  // After the swap the local list holds the originals and drops them on return. A record that
  // someone obtained earlier through closed_connections() lives on as a separate object from its
  // copy.
  closed_.swap(fresh);
}

void StatisticsManager::end_connection(const ConnectionId& id) {
  std::shared_ptr<TrackerInfo> tracker;
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return;  // closed on request already
    tracker = it->second.tracker;  // a copy: the erase retires the entry's own
    // Erased before the traffic is booked, so that live_keys_locked no longer sees this connection
    // as live.
    erase_locked(it);
    record_flow_locked(*tracker, [this] { return live_keys_locked(); });
    move_user_shares(*tracker);
  }
  remember_closed(std::move(tracker));
}

bool StatisticsManager::close(const ConnectionId& id) {
  Entry entry;
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return false;
    // Copied because erase_locked destroys the table's entry, while the notice and the record are
    // still needed. When the closed connection's wrapper later calls end_connection, the id is
    // gone and nothing is booked twice.
    entry = it->second;
    erase_locked(it);
    record_flow_locked(*entry.tracker, [this] { return live_keys_locked(); });
    move_user_shares(*entry.tracker);
    entry.notice->fire();
  }
  remember_closed(std::move(entry.tracker));
  return true;
}

// Takes the picked connections out first and books them afterwards. select runs with the table
// lock held, and the mutex is not recursive, so it must not call methods that take that lock, such
// as find() or connection_count().
std::size_t StatisticsManager::close_matching(const std::function<bool(const TrackerInfo&)>& select) {
  std::vector<Entry> picked;
  {
    std::lock_guard lock(table_mutex_);
    for (auto it = table_.begin(); it != table_.end();) {
      if (select(*it->second.tracker)) {
        picked.push_back(it->second);
        it = erase_locked(it);
      } else {
        ++it;
      }
    }
    for (std::size_t i = 0; i < picked.size(); ++i) {
      // Live for pruning: what is still in the table plus what is still to be
      // processed here.
      auto live = [this, &picked, i] {
        FlowKeySet keys = live_keys_locked();
        // With three picked and i = 0, the second and third still count as live although they have
        // left the table; without them a prune could drop flows whose traffic is about to be
        // booked.
        for (std::size_t j = i + 1; j < picked.size(); ++j) {
          const auto& t = *picked[j].tracker;
          if (t.upload.load(std::memory_order_acquire) || t.download.load(std::memory_order_acquire)) {
            keys.insert(flow_key_of(t));
          }
        }
        return keys;
      };
      record_flow_locked(*picked[i].tracker, live);
      move_user_shares(*picked[i].tracker);
      picked[i].notice->fire();
    }
  }
  // Done after the table lock is released, as the closed list's lock is taken alone. Moving the
  // records out leaves picked.size() unchanged for the answer.
  for (auto& entry : picked) remember_closed(std::move(entry.tracker));
  return picked.size();
}

std::size_t StatisticsManager::close_all() {
  return close_matching([](const TrackerInfo&) { return true; });
}

std::vector<std::shared_ptr<TrackerInfo>> StatisticsManager::connections() const {
  std::lock_guard lock(table_mutex_);
  std::vector<std::shared_ptr<TrackerInfo>> out;
  out.reserve(table_.size());
  for (const auto& [id, e] : table_) out.push_back(e.tracker);
  return out;
}

std::vector<std::shared_ptr<TrackerInfo>> StatisticsManager::closed_connections() const {
  std::lock_guard lock(closed_mutex_);
  return {closed_.begin(), closed_.end()};
}

std::size_t StatisticsManager::connection_count() const {
  std::lock_guard lock(table_mutex_);
  return table_.size();
}

std::shared_ptr<TrackerInfo> StatisticsManager::find(const ConnectionId& id) const {
  std::lock_guard lock(table_mutex_);
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : it->second.tracker;
}

Snapshot StatisticsManager::snapshot() const { return snapshot_in({}); }

Snapshot StatisticsManager::snapshot_in(std::vector<ConnectionSnapshot> room) const {
  Snapshot snap;
  snap.connections = std::move(room);
  snap.connections.clear();
  {
    // Only the record pointers under the lock, read side by side from the
    // entries' slots: the counts are read after it, so the dispatcher waits
    // for a copy of the slots and nothing more. Records that leave the table
    // meanwhile are retired until the pin ends.
    std::lock_guard lock(table_mutex_);
    snap.connections.resize(entries_.size());
    for (std::size_t n = 0; n < entries_.size(); ++n) snap.connections[n].record = entries_[n].record;
    // Counted under the same lock as the copy: otherwise a record could leave the table and be
    // freed after its pointer was copied but before the pin took effect.
    ++pinned_;
  }
  // Ends outside the lock (a pin that cannot be made ends at once); it keeps
  // the manager while held.
  snap.pin = std::shared_ptr<const void>(this, [self = weak_from_this().lock()](const void* manager) {
    static_cast<const StatisticsManager*>(manager)->unpin();
  });
  auto& connections = snap.connections;
  for (std::size_t n = 0; n < connections.size(); ++n) {
    if (n + kReadAhead < connections.size()) __builtin_prefetch(&connections[n + kReadAhead].record->upload);
    connections[n].upload = connections[n].record->upload.load(std::memory_order_acquire);
    connections[n].download = connections[n].record->download.load(std::memory_order_acquire);
  }
  snap.download_total = download_total();
  snap.upload_total = upload_total();
  snap.memory = session::process_resident_memory();
  return snap;
}

TelemetrySnapshot StatisticsManager::telemetry(std::uint64_t requested) {
  const std::size_t limit =
      static_cast<std::size_t>(std::min<std::uint64_t>(requested, kMaxTelemetryConnections));
  TelemetrySnapshot out;
  std::vector<std::pair<std::uint64_t, TelemetryConnection>> conns;
  {
    std::lock_guard lock(table_mutex_);
    // Traffic of live connections summed by flow. The flow table holds what ended connections
    // left, so the two are added: 500 stored and live counts of 100 and 50 report 650. Connections
    // are erased and booked under the table lock held here, so none is counted twice or missed.
    std::unordered_map<FlowKey, std::pair<std::uint64_t, std::uint64_t>, FlowKeyHash> live;
    for (const auto& [id, e] : table_) {
      const TrackerInfo& t = *e.tracker;
      std::uint64_t up = t.upload.load(std::memory_order_acquire);
      std::uint64_t down = t.download.load(std::memory_order_acquire);
      std::vector<std::string> chain = t.chain ? t.chain->names() : std::vector<std::string>{};
      if (up != 0 || down != 0) {
        FlowKey key;
        if (const auto& app = t.session.source_app) {
          key.signing_identifier = app->signing_identifier.value_or("");
          key.executable_path = app->executable_path.value_or("");
        }
        // Uses the chain already read above; calling flow_key_of would read it again and could see
        // a name appended in between, so that the key and the reported chain differ.
        key.chain = chain;
        auto& sum = live[key];
        sum.first = saturating_add(sum.first, up);
        sum.second = saturating_add(sum.second, down);
      }
      TelemetryConnection c;
      c.network = t.session.network;
      c.host = t.session.destination.host();
      c.port = t.session.destination.port();
      c.upload = up;
      c.download = down;
      c.start_millis = t.start_millis();
      c.rule = t.rule;
      c.rule_payload = t.rule_payload;
      c.chain = std::move(chain);
      if (const auto& app = t.session.source_app) {
        c.signing_identifier = app->signing_identifier.value_or("");
        c.executable_path = app->executable_path.value_or("");
      }
      conns.emplace_back(saturating_add(up, down), std::move(c));
    }

    std::lock_guard flock(flow_mutex_);
    // Gives live flows a row even when none of their connections has ended yet; the loop below
    // walks the stored rows and would otherwise miss them.
    for (const auto& [key, sum] : live) flows_.entry(key);
    if (flows_.size() > FlowTable::kPruneAbove) {
      FlowKeySet keep;
      for (const auto& [key, sum] : live) keep.insert(key);
      flows_.prune(keep);
    }
    std::vector<TelemetryFlow> flows;
    for (const auto& [key, e] : flows_.entries()) {
      TelemetryFlow f;
      f.key = key;
      f.upload = e.upload;
      f.download = e.download;
      auto it = live.find(key);
      if (it != live.end()) {
        f.live = true;
        f.upload = saturating_add(f.upload, it->second.first);
        f.download = saturating_add(f.download, it->second.second);
      }
      if (f.upload == 0 && f.download == 0) continue;
      f.total = saturating_add(f.upload, f.download);
      f.activity = e.activity;
      flows.push_back(std::move(f));
    }
    // Live flows come first whatever their activity: a live one at 3 precedes an ended one at 9.
    // The cut to 256 below therefore drops ended flows before live ones.
    std::sort(flows.begin(), flows.end(), [](const TelemetryFlow& a, const TelemetryFlow& b) {
      if (a.live != b.live) return a.live;
      if (a.activity != b.activity) return a.activity > b.activity;
      return a.total > b.total;
    });
    if (flows.size() > kMaxTelemetryFlows) flows.resize(kMaxTelemetryFlows);
    const std::uint64_t mark = flows_.activity_counter();
    out.activity_counter = mark;
    // Only flows that made the cut are marked. This has to come before the list is moved into the
    // answer.
    for (const auto& f : flows) {
      if (FlowEntry* e = flows_.find(f.key)) e->report_mark = mark;
    }
    out.flows = std::move(flows);
  }
  // Sorted outside the locks, on copies. Connections with equal sums keep the order of the table
  // walk, which is itself unspecified.
  std::stable_sort(conns.begin(), conns.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (conns.size() > limit) conns.resize(limit);
  out.connections.reserve(conns.size());
  for (auto& [sum, c] : conns) out.connections.push_back(std::move(c));
  out.upload_total = upload_total();
  out.download_total = download_total();
  out.upload_speed = upload_speed();
  out.download_speed = download_speed();
  out.memory = session::process_resident_memory();
  return out;
}

// Holds only what closed or ended connections handed over since the last take; bytes of a live
// connection are not here yet.
std::map<std::string, UserTraffic> StatisticsManager::user_traffic() const {
  std::lock_guard lock(user_mutex_);
  return users_;
}

std::map<std::string, UserTraffic> StatisticsManager::take_user_traffic() {
  // Held throughout, so no connection ends between emptying the user table and walking the live
  // ones. With 300 bytes in the table and 20 unreported on a live connection, the user gets 320,
  // and the next call reports only what came after.
  std::lock_guard lock(table_mutex_);
  std::map<std::string, UserTraffic> out;
  {
    std::lock_guard ulock(user_mutex_);
    out.swap(users_);
  }
  for (auto& [id, entry] : table_) {
    auto& t = *entry.tracker;
    if (!t.session.inbound_user) continue;
    std::uint64_t up = t.user_upload.exchange(0, std::memory_order_acq_rel);
    std::uint64_t down = t.user_download.exchange(0, std::memory_order_acq_rel);
    if (up == 0 && down == 0) continue;
    auto& u = out[*t.session.inbound_user];
    u.upload += up;
    u.download += down;
  }
  return out;
}

std::optional<UserTraffic> StatisticsManager::user_traffic(const std::string& user) const {
  std::lock_guard lock(user_mutex_);
  auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

// fn runs with the flow lock held, so it must not call back into methods that take the flow lock
// or the table lock: the first would deadlock on itself, the second would reverse the lock order.
void StatisticsManager::inspect_flows(const std::function<void(const FlowTable&)>& fn) const {
  std::lock_guard lock(flow_mutex_);
  fn(flows_);
}

}  // namespace skarn::app::dispatcher
