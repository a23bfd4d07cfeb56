#include "skarn-lib/app/dispatcher/tracked.h"

#include <sys/random.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <array>
#include <cerrno>
#include <cstring>

#include "skarn-lib/app/dispatcher/statistics_manager.h"
#include "skarn-lib/common/log.h"

namespace skarn::app::dispatcher {

namespace {

constexpr std::string_view kTarget = "skarn::app::dispatcher";

// A random (version 4) id. The random bytes are fetched from the kernel
// for 64 ids at a time: one system call per id was a noticeable part of a
// short connection's cost.
ConnectionId new_connection_id() {
  constexpr std::size_t kIdsPerFetch = 64;
  thread_local std::array<std::uint8_t, 16 * kIdsPerFetch> random_bytes;
  thread_local std::size_t used = random_bytes.size();
  if (used == random_bytes.size()) {
    std::size_t got = 0;
    while (got < random_bytes.size()) {
      const ssize_t n = ::getrandom(random_bytes.data() + got, random_bytes.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < random_bytes.size()) {
      thread_local boost::uuids::random_generator generator;  // the kernel would not answer
      return generator();
    }
    used = 0;
  }
  ConnectionId id;
  std::memcpy(id.data, random_bytes.data() + used, sizeof(id.data));
  used += sizeof(id.data);
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

}  // namespace

std::string id_string(const ConnectionId& id) { return boost::uuids::to_string(id); }

std::uint64_t TrackerInfo::start_millis() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void CloseNotice::arm(asio::any_io_executor executor, std::function<void()> abort_io) {
  executor_ = std::move(executor);
  abort_io_ = std::move(abort_io);
}

void CloseNotice::fire() {
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  // Pending reads and writes wake up on the wrapper's own executor and then
  // fail the close check.
  if (executor_ && abort_io_) asio::post(executor_, abort_io_);
}

Tracked::Tracked(std::shared_ptr<ProxyChain> chain) : chain_(std::move(chain)) {}

Tracked::~Tracked() { untrack(); }

void Tracked::register_connection(session::Session session, std::shared_ptr<StatisticsManager> manager,
                                  std::optional<RuleInfo> rule, asio::any_io_executor executor,
                                  std::function<void()> abort_io) {
  if (tracker_ || !manager) return;
  auto info = std::make_shared<TrackerInfo>();
  info->id = new_connection_id();
  info->start = std::chrono::system_clock::now();
  if (info->start.time_since_epoch().count() < 0) {
    // Not fatal: the connection is tracked with a start time of 1970.
    log::warn(kTarget, "system clock is before 1970; connection {} is tracked with start time 0",
              id_string(info->id));
  }
  has_user_ = session.inbound_user.has_value();
  info->session = std::move(session);
  info->chain = chain_;
  if (rule) {
    info->rule = std::move(rule->type_name);
    info->rule_payload = std::move(rule->payload);
  }
  auto notice = std::make_shared<CloseNotice>();
  notice->arm(std::move(executor), std::move(abort_io));
  manager->insert(info, notice);
  manager_ = std::move(manager);
  tracker_ = std::move(info);
  notice_ = std::move(notice);
}

bool Tracked::check_closed() {
  if (!notice_ || !notice_->fired()) return false;
  log::debug(kTarget, "connection closed: {}", id_string(tracker_->id));
  return true;
}

void Tracked::count_upload(std::uint64_t n) {
  if (!tracker_ || n == 0) return;
  manager_->add_upload(n);
  tracker_->upload.fetch_add(n, std::memory_order_relaxed);
  if (has_user_) tracker_->user_upload.fetch_add(n, std::memory_order_relaxed);
}

void Tracked::count_download(std::uint64_t n) {
  if (!tracker_ || n == 0) return;
  manager_->add_download(n);
  tracker_->download.fetch_add(n, std::memory_order_relaxed);
  if (has_user_) tracker_->user_download.fetch_add(n, std::memory_order_relaxed);
}

void Tracked::untrack() {
  if (!tracker_) return;
  log::debug(kTarget, "untrack connection: {}", id_string(tracker_->id));
  // The manager's tables are behind short-held locks, so the end of a
  // connection is recorded right here, whatever thread drops the wrapper.
  manager_->end_connection(tracker_->id);
  manager_.reset();
  notice_.reset();
  tracker_.reset();
}

namespace {

template <typename Inner>
std::function<void()> abort_of(const std::shared_ptr<Inner>& inner) {
  std::weak_ptr<Inner> weak = inner;
  return [weak] {
    if (auto s = weak.lock()) s->cancel();
  };
}

proxy::ErrorCode closed_error() { return asio::error::broken_pipe; }

}  // namespace

// ---- TrackedStream ----

TrackedStream::TrackedStream(proxy::ChainedStreamPtr chained)
    : tracked_(chained->chain()), inner_(chained->release_inner()) {}

TrackedStream::TrackedStream(proxy::ProxyStreamPtr inner, std::vector<std::string> inherited_chain)
    : tracked_(std::make_shared<ProxyChain>(std::move(inherited_chain))), inner_(std::move(inner)) {}

TrackedStream::~TrackedStream() {
  inner_.reset();  // close the outbound connection first
  tracked_.untrack();
}

asio::awaitable<void> TrackedStream::register_tracking(session::Session session,
                                                       std::shared_ptr<StatisticsManager> manager,
                                                       std::optional<RuleInfo> rule,
                                                       std::weak_ptr<proxy::ProxyStream> other_end) {
  auto executor = co_await asio::this_coro::executor;
  std::function<void()> abort_io = abort_of(inner_);
  if (!other_end.expired()) {
    abort_io = [inner = std::move(abort_io), other_end = std::move(other_end)] {
      inner();
      if (auto other = other_end.lock()) other->cancel();
    };
  }
  tracked_.register_connection(std::move(session), std::move(manager), std::move(rule), executor,
                               std::move(abort_io));
}

asio::awaitable<proxy::IoResult> TrackedStream::read_some(asio::mutable_buffer buffer) {
  if (tracked_.check_closed()) co_return proxy::IoResult{closed_error(), 0};
  proxy::IoResult r = co_await inner_->read_some(buffer);
  if (counts_reads_) tracked_.count_download(r.n);
  if (r.ec && tracked_.check_closed()) r.ec = closed_error();
  co_return r;
}

asio::awaitable<proxy::IoResult> TrackedStream::write_some(asio::const_buffer buffer) {
  if (tracked_.check_closed()) co_return proxy::IoResult{closed_error(), 0};
  proxy::IoResult r = co_await inner_->write_some(buffer);
  tracked_.count_upload(r.n);
  if (r.ec && tracked_.check_closed()) r.ec = closed_error();
  co_return r;
}

asio::awaitable<proxy::IoResult> TrackedStream::write_some_vectored(
    std::span<const asio::const_buffer> buffers) {
  if (tracked_.check_closed()) co_return proxy::IoResult{closed_error(), 0};
  proxy::IoResult r = co_await inner_->write_some_vectored(buffers);
  tracked_.count_upload(r.n);
  if (r.ec && tracked_.check_closed()) r.ec = closed_error();
  co_return r;
}

asio::awaitable<proxy::ErrorCode> TrackedStream::flush() {
  if (tracked_.check_closed()) co_return closed_error();
  co_return settle_lent_writes(co_await inner_->flush());
}

asio::awaitable<proxy::ErrorCode> TrackedStream::shutdown() {
  if (tracked_.check_closed()) co_return closed_error();
  co_return settle_lent_writes(co_await inner_->shutdown());
}

proxy::ErrorCode TrackedStream::settle_lent_writes(proxy::ErrorCode ec) {
  if (!ec) tracked_.count_upload(lent_written_);
  lent_written_ = 0;
  return ec;
}

void TrackedStream::cancel() { inner_->cancel(); }

asio::awaitable<proxy::LentRuns> TrackedStream::read_lent(std::span<std::span<const std::uint8_t>> runs) {
  if (tracked_.check_closed()) co_return proxy::LentRuns{closed_error(), 0};
  proxy::LentRuns r = co_await inner_->read_lent(runs);
  if (r.ec && tracked_.check_closed()) r.ec = closed_error();
  co_return r;
}

void TrackedStream::release_read(std::size_t n) {
  inner_->release_read(n);
  if (counts_reads_) tracked_.count_download(n);
}

asio::awaitable<proxy::LentBytes<std::uint8_t>> TrackedStream::write_lent() {
  if (tracked_.check_closed()) co_return proxy::LentBytes<std::uint8_t>{closed_error(), {}};
  proxy::LentBytes<std::uint8_t> r = co_await inner_->write_lent();
  if (r.ec && tracked_.check_closed()) r.ec = closed_error();
  co_return r;
}

void TrackedStream::commit_write(std::size_t n) {
  // A close on request between the lending and the commit: as a write
  // after it, nothing goes out (the next flush reports the close).
  if (tracked_.closed()) return;
  inner_->commit_write(n);
  lent_written_ += n;
}

// ---- TrackedDatagram ----

TrackedDatagram::TrackedDatagram(proxy::ChainedDatagramPtr chained)
    : tracked_(chained->chain()), inner_(chained->release_inner()) {}

TrackedDatagram::TrackedDatagram(proxy::ProxyDatagramPtr inner, std::vector<std::string> inherited_chain)
    : tracked_(std::make_shared<ProxyChain>(std::move(inherited_chain))), inner_(std::move(inner)) {}

TrackedDatagram::~TrackedDatagram() {
  inner_.reset();
  tracked_.untrack();
}

asio::awaitable<void> TrackedDatagram::register_tracking(session::Session session,
                                                         std::shared_ptr<StatisticsManager> manager,
                                                         std::optional<RuleInfo> rule) {
  auto executor = co_await asio::this_coro::executor;
  tracked_.register_connection(std::move(session), std::move(manager), std::move(rule), executor,
                               abort_of(inner_));
}

asio::awaitable<proxy::IoResult> TrackedDatagram::recv_from(asio::mutable_buffer buffer,
                                                            session::SocksAddr& from) {
  if (tracked_.check_closed()) co_return proxy::IoResult{asio::error::eof, 0};
  proxy::IoResult r = co_await inner_->recv_from(buffer, from);
  if (r.ec) {
    if (tracked_.check_closed()) r = proxy::IoResult{asio::error::eof, 0};
    co_return r;
  }
  tracked_.count_download(r.n);
  co_return r;
}

asio::awaitable<proxy::IoResult> TrackedDatagram::send_to(asio::const_buffer payload,
                                                          const session::SocksAddr& to) {
  if (tracked_.check_closed()) co_return proxy::IoResult{closed_error(), 0};
  // Counted before the packet is handed over.
  tracked_.count_upload(payload.size());
  proxy::IoResult r = co_await inner_->send_to(payload, to);
  if (r.ec && tracked_.check_closed()) r.ec = closed_error();
  co_return r;
}

asio::awaitable<proxy::ErrorCode> TrackedDatagram::flush() {
  if (tracked_.check_closed()) co_return closed_error();
  co_return co_await inner_->flush();
}

asio::awaitable<proxy::ErrorCode> TrackedDatagram::close() {
  if (tracked_.check_closed()) co_return closed_error();
  co_return co_await inner_->close();
}

void TrackedDatagram::cancel() { inner_->cancel(); }

}  // namespace skarn::app::dispatcher
