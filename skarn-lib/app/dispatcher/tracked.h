#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/app/router/router.h"
#include "skarn-lib/proxy/chained_stream.h"
#include "skarn-lib/proxy/proxy_datagram.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/session.h"

// Tracked connections: the dispatcher wraps the chained connection an
// outbound returned where it registers it with the StatisticsManager. The
// wrapper keeps the connection's proxy chain, counts every byte and refuses
// further I/O after the connection was closed on request.
namespace skarn::app::dispatcher {

namespace asio = boost::asio;

class StatisticsManager;

using ConnectionId = boost::uuids::uuid;
// 36-character hyphenated lower-case text.
std::string id_string(const ConnectionId& id);

using proxy::ProxyChain;
using router::RuleInfo;

// One live connection as the statistics manager and the controller see it.
//
// What a connections view reads of every record comes first, side by side
// (the counts, the chain and the view's cached text with its marks), so one
// view over thousands of records that are no longer in the cache loads two
// adjacent lines of each rather than lines spread over the whole record.
struct TrackerInfo {
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
  std::shared_ptr<ProxyChain> chain;

  // The connections view's text of the fields that never change, made by
  // the first view that lists this connection and reused by every later
  // one (a dashboard asks each second): "id" and "metadata" up to
  // view_text_head, then "start" up to view_text_start, then the chain's
  // names as they were then (view_text_chain_names of them) up to
  // view_text_chain_end, then "rule" and "rulePayload". view_text_made is
  // set once it is written, so later views skip the once-flag.
  mutable std::atomic<bool> view_text_made{false};
  mutable std::uint32_t view_text_head = 0;
  mutable std::uint32_t view_text_start = 0;
  mutable std::uint32_t view_text_chain_end = 0;
  mutable std::uint32_t view_text_chain_names = 0;
  mutable std::string view_text;

  ConnectionId id{};
  session::Session session;  // copy at registration
  // The same bytes again while the session has an inbound user; moved into
  // the manager's user table when the connection ends or is closed.
  std::atomic<std::uint64_t> user_upload{0};
  std::atomic<std::uint64_t> user_download{0};
  std::chrono::system_clock::time_point start{};
  std::string rule;          // empty when not routed by a rule
  std::string rule_payload;  // likewise
  mutable std::once_flag view_text_once;

  // Milliseconds since 1970; 0 for a clock before 1970.
  std::uint64_t start_millis() const;
};

// The one-shot close notice between the manager (sender) and a wrapper.
// fire() may be called from any thread; it marks the connection closed and
// aborts the wrapper's pending I/O on the wrapper's own executor.
class CloseNotice {
 public:
  void fire();
  bool fired() const { return fired_.load(std::memory_order_acquire); }
  // Set once at registration, before the notice is published.
  void arm(asio::any_io_executor executor, std::function<void()> abort_io);

 private:
  std::atomic<bool> fired_{false};
  asio::any_io_executor executor_;
  std::function<void()> abort_io_;
};

// The tracking part both wrappers embed. Untracked until registered: then it
// passes everything through and counts nothing.
class Tracked {
 public:
  explicit Tracked(std::shared_ptr<ProxyChain> chain);
  ~Tracked();  // untracks
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  const std::shared_ptr<ProxyChain>& chain() const { return chain_; }
  void append_to_chain(std::string name) { chain_->append(std::move(name)); }
  bool registered() const { return tracker_ != nullptr; }
  std::shared_ptr<TrackerInfo> tracker() const { return tracker_; }

  // Builds the TrackerInfo and inserts it into the manager's table. Called
  // once, by the dispatcher. `abort_io` is run on `executor` when the
  // connection is closed on request.
  void register_connection(session::Session session, std::shared_ptr<StatisticsManager> manager,
                           std::optional<RuleInfo> rule, asio::any_io_executor executor,
                           std::function<void()> abort_io);

  // True when the connection was closed on request (logs "connection closed: {}").
  bool check_closed();
  // The same without the line.
  bool closed() const { return notice_ && notice_->fired(); }
  void count_upload(std::uint64_t n);
  void count_download(std::uint64_t n);
  // The end of the connection: logs "untrack connection: {}" and removes it
  // from the manager (recording its traffic). Idempotent; safe on any thread.
  void untrack();

 private:
  std::shared_ptr<ProxyChain> chain_;
  std::shared_ptr<StatisticsManager> manager_;
  std::shared_ptr<TrackerInfo> tracker_;
  std::shared_ptr<CloseNotice> notice_;
  bool has_user_ = false;
};

// A tracked stream. Wraps any ProxyStream; a ChainedStream hands over its
// inner stream and its chain (no second layer of forwarding).
class TrackedStream final : public proxy::ProxyStream {
 public:
  explicit TrackedStream(proxy::ChainedStreamPtr chained);
  explicit TrackedStream(proxy::ProxyStreamPtr inner, std::vector<std::string> inherited_chain = {});
  ~TrackedStream() override;  // releases the inner stream, then untracks

  asio::awaitable<proxy::IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<proxy::IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<proxy::IoResult> write_some_vectored(
      std::span<const asio::const_buffer> buffers) override;
  asio::awaitable<proxy::ErrorCode> flush() override;
  asio::awaitable<proxy::ErrorCode> shutdown() override;
  void cancel() override;
  // Lends as the inner stream does. The bytes count as read_some and
  // write_some count them: a read when the relay releases them (what it
  // consumed), a write once the flush after its commit went through (a
  // stream may hold committed bytes until then, and a write_some that
  // failed to push its bytes out took none); room committed after a close
  // on request is dropped, not counted.
  bool lends_memory() const override { return inner_->lends_memory(); }
  asio::awaitable<proxy::LentRuns> read_lent(std::span<std::span<const std::uint8_t>> runs) override;
  void release_read(std::size_t n) override;
  asio::awaitable<proxy::LentBytes<std::uint8_t>> write_lent() override;
  void commit_write(std::size_t n) override;
  std::size_t unsent() override { return inner_->unsent(); }

  const std::shared_ptr<ProxyChain>& chain() const { return tracked_.chain(); }
  void append_to_chain(std::string name) { tracked_.append_to_chain(std::move(name)); }
  // Registers the connection with the manager; once only (the dispatcher).
  // A close on request aborts the pending I/O of this stream and of
  // `other_end` (the relay's local stream, while it lives), so a relay
  // waiting on either side ends.
  asio::awaitable<void> register_tracking(session::Session session,
                                          std::shared_ptr<StatisticsManager> manager,
                                          std::optional<RuleInfo> rule = std::nullopt,
                                          std::weak_ptr<proxy::ProxyStream> other_end = {});
  // For a relay that moves the bytes past this wrapper (splice): it counts
  // them here, local to remote as upload.
  void count_upload(std::uint64_t n) { tracked_.count_upload(n); }
  void count_download(std::uint64_t n) { tracked_.count_download(n); }
  // From now on reads count nothing: the relay counts the download as it
  // reaches the local side (count_download), not as it is read ahead.
  void count_downloads_on_delivery() { counts_reads_ = false; }
  bool closed_on_request() const { return tracked_.closed(); }
  std::shared_ptr<TrackerInfo> tracker() const { return tracked_.tracker(); }
  proxy::ProxyStream& inner() { return *inner_; }

 private:
  // Counts the committed lent bytes once a flush (or shutdown) took them.
  proxy::ErrorCode settle_lent_writes(proxy::ErrorCode ec);

  Tracked tracked_;
  std::shared_ptr<proxy::ProxyStream> inner_;
  bool counts_reads_ = true;
  std::uint64_t lent_written_ = 0;  // committed, not yet flushed
};

// A tracked datagram socket. Counts payload bytes (addresses excluded).
class TrackedDatagram final : public proxy::ProxyDatagram {
 public:
  explicit TrackedDatagram(proxy::ChainedDatagramPtr chained);
  explicit TrackedDatagram(proxy::ProxyDatagramPtr inner,
                           std::vector<std::string> inherited_chain = {});
  ~TrackedDatagram() override;

  // After a close request: the end of the packet stream (eof).
  asio::awaitable<proxy::IoResult> recv_from(asio::mutable_buffer buffer,
                                             session::SocksAddr& from) override;
  // After a close request: broken pipe, the packet is dropped.
  asio::awaitable<proxy::IoResult> send_to(asio::const_buffer payload,
                                           const session::SocksAddr& to) override;
  asio::awaitable<proxy::ErrorCode> flush() override;
  asio::awaitable<proxy::ErrorCode> close() override;
  void cancel() override;

  const std::shared_ptr<ProxyChain>& chain() const { return tracked_.chain(); }
  void append_to_chain(std::string name) { tracked_.append_to_chain(std::move(name)); }
  asio::awaitable<void> register_tracking(session::Session session,
                                          std::shared_ptr<StatisticsManager> manager,
                                          std::optional<RuleInfo> rule = std::nullopt);
  std::shared_ptr<TrackerInfo> tracker() const { return tracked_.tracker(); }
  proxy::ProxyDatagram& inner() { return *inner_; }

 private:
  Tracked tracked_;
  std::shared_ptr<proxy::ProxyDatagram> inner_;
};

using TrackedStreamPtr = std::unique_ptr<TrackedStream>;
using TrackedDatagramPtr = std::unique_ptr<TrackedDatagram>;

}  // namespace skarn::app::dispatcher
