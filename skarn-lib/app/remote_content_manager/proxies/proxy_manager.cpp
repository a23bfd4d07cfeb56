/*
 * Times an HTTP GET through an outbound and keeps, by outbound name, an alive flag and a short
 * history of round trips. check() tests one outbound; check_all() gives each its own task, limited
 * by shared permits, and gathers the results by index. Both reach run_test(), which parses the
 * URL, connects, does the TLS handshake for https and hands the stream to exchange(). run_test()
 * only returns an outcome; its callers store it through record_delay(). mutex_ guards the records,
 * and a view epoch bump follows each change to them.
 */
#include "skarn-lib/app/remote_content_manager/proxies/proxy_manager.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <atomic>
#include <limits>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/view_epoch.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/channel.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/stream_adapter.h"
#include "skarn-lib/session/session.h"

namespace skarn::app::remote {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "skarn::app::remote_content_manager::proxy_manager";

SkarnError timed_out(std::string text) { return io_error(IoKind::TimedOut, std::move(text)); }
SkarnError failed(std::string text) { return io_error(IoKind::Other, std::move(text)); }

std::chrono::nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// Cancels the stream's pending operations when the time limit passes, so a
// step that waits on the peer ends; fired() then tells a time-out from a
// failure.
class Deadline {
 public:
  // The waiting coroutine shares the state because it can resume after this object is gone, and
  // holds the stream weakly so that a pending timer does not keep a finished connection alive.
  Deadline(const asio::any_io_executor& executor, std::shared_ptr<proxy::ProxyStream> stream,
           std::chrono::milliseconds limit)
      : state_(std::make_shared<State>(executor)) {
    state_->timer.expires_after(limit);
    asio::co_spawn(
        executor,
        [state = state_, weak = std::weak_ptr<proxy::ProxyStream>(stream)]() -> asio::awaitable<void> {
          auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
          // Cancelling a timer that has already expired does not turn its queued completion into
          // an error. stopped covers that case, so a step that ended in time is not marked as
          // timed out and the stream is not cancelled under the next step.
          if (ec || state->stopped) co_return;
          state->fired = true;
          if (auto s = weak.lock()) s->cancel();
        },
        asio::detached);
  }
  ~Deadline() { stop(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void stop() {
    state_->stopped = true;
    state_->timer.cancel();
  }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool fired = false;
    bool stopped = false;
  };
  std::shared_ptr<State> state_;
};

// Loaded on the first https test of a manager without a configuration of its own, then kept for
// the process. A failed load is kept too: later calls return null again, and run_test() fails
// those tests.
std::shared_ptr<const tls::TlsClientConfig> system_trust() {
  static const std::shared_ptr<const tls::TlsClientConfig> config = [] {
    auto material = tls::load_tls_material("url test", false, std::nullopt, std::nullopt, std::nullopt);
    auto loaded = tls::load_client_certificate(tls::load_ca_roots(material), std::nullopt, std::nullopt);
    return loaded.ok() ? std::move(loaded).value() : nullptr;
  }();
  return config;
}

// Sends the GET and waits for the response head: the round trip, or the
// failure. `Stream` is the plain adapter or the TLS stream over it.
template <typename Stream>
asio::awaitable<Result<std::chrono::nanoseconds>> exchange(Stream& stream, std::shared_ptr<proxy::ProxyStream> raw,
                                                          const std::string& url, const std::string& host,
                                                          const std::string& name, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  // The whole URL is the request target, not just its path; 11 is how Beast writes HTTP/1.1.
  bhttp::request<bhttp::empty_body> request(bhttp::verb::get, url, 11);
  request.set(bhttp::field::host, host);
  request.set(bhttp::field::connection, "Close");
  Deadline deadline(executor, raw, limit);
  const auto started = Clock::now();
  auto [wec, written] = co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec = wec;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  // Tells the parser that no body follows, so the read is done at the end of the head whatever
  // Content-Length says.
  parser.skip(true);
  if (!ec) {
    auto [rec, read] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    ec = rec;
  }
  const auto delay = since(started);
  deadline.stop();
  // Asked before ec, since the deadline's cancel makes the pending read or write fail and ec alone
  // would look like an ordinary failure.
  if (deadline.fired()) {
    log::warn(kTarget, "urltest for proxy {} timed out waiting for {}", name, url);
    co_return timed_out(fmt::format("timeout for {}", url));
  }
  if (ec) {
    log::warn(kTarget, "urltest for proxy {} failed: {}", name, ec.message());
    co_return failed(fmt::format("urltest for proxy {} failed: {}", name, ec.message()));
  }
  // The status only goes to the log: a 204 and a 500 both count as success, because the test
  // measures that an answer came and how fast.
  log::trace(kTarget, "urltest for proxy {}: status {}, delay {} ms", name, parser.get().result_int(),
             std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  co_return delay;
}

}  // namespace

// Shared by all check_all() calls of one manager, so the cap holds across concurrent calls. A
// single check() takes no permit and does not show in running.
struct ProxyManager::Permits {
  explicit Permits(const asio::any_io_executor& executor) : slots(executor, kTestPermits) {}
  // A permit is a value in the channel: sending takes one (waiting when all
  // kTestPermits are out), receiving gives it back.
  runtime::ConcurrentChannel<int> slots;
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> peak{0};
};

ProxyManager::ProxyManager(std::optional<std::uint32_t> mark, dns::DnsResolverPtr resolver,
                           std::shared_ptr<const tls::TlsClientConfig> tls)
    : mark_(mark), resolver_(std::move(resolver)), tls_(std::move(tls)) {}

ProxyManager::~ProxyManager() = default;

bool ProxyManager::alive(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(name);
  return it == records_.end() || it->second.alive;
}

std::vector<DelayHistory> ProxyManager::delay_history(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(name);
  if (it == records_.end()) return {};
  return {it->second.history.begin(), it->second.history.end()};
}

// A failed test reads as (false, 0). After mark_dead(), a name whose newest entry is 120 ms reads
// as (false, 120 ms), and one without history as (false, none).
std::pair<bool, std::optional<std::chrono::nanoseconds>> ProxyManager::last_delay(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(name);
  if (it == records_.end()) return {true, std::nullopt};
  if (it->second.history.empty()) return {it->second.alive, std::nullopt};
  return {it->second.alive, it->second.history.back().delay};
}

std::vector<std::chrono::nanoseconds> ProxyManager::delays(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(name);
  if (it == records_.end()) return {};
  std::vector<std::chrono::nanoseconds> out;
  out.reserve(it->second.history.size());
  for (const auto& entry : it->second.history) out.push_back(entry.delay);
  return out;
}

void ProxyManager::mark_dead(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    // operator[] creates the record when there is none, so a name never tested can be marked dead
    // too.
    records_[name].alive = false;
  }
  // Bumped after the block, so that whoever reacts to the new epoch finds the change in place and
  // the mutex released.
  proxy::bump_view_epoch();
}

void ProxyManager::record_delay(const std::string& name, bool alive, std::optional<std::chrono::nanoseconds> delay,
                                std::chrono::system_clock::time_point time) {
  {
    std::lock_guard lock(mutex_);
    auto& record = records_[name];
    record.alive = alive;
    if (delay) {
      // With 10 entries held, an eleventh makes the loop below drop the oldest.
      record.history.push_back(DelayHistory{time, *delay});
      while (record.history.size() > kHistoryLength) record.history.pop_front();
    }
  }
  proxy::bump_view_epoch();
}

std::size_t ProxyManager::running_tests() const { return permits_ ? permits_->running.load() : 0; }
std::size_t ProxyManager::peak_running_tests() const { return permits_ ? permits_->peak.load() : 0; }

asio::awaitable<UrlTestResult> ProxyManager::check(proxy::AnyOutboundHandler outbound, std::string url,
                                                   std::optional<std::chrono::milliseconds> timeout) {
  // Read before outbound is moved into run_test().
  const std::string name = outbound->name();
  // The limit applies to each step anew: with 5 s, an https test can spend nearly 5 s each on
  // connect, handshake and exchange, about 15 s in all.
  auto result = co_await run_test(std::move(outbound), url, timeout.value_or(kDefaultTimeout));
  const auto now = std::chrono::system_clock::now();
  if (result) {
    record_delay(name, true, result->delay, now);
  } else {
    record_delay(name, false, std::chrono::nanoseconds(0), now);
  }
  co_return result;
}

asio::awaitable<UrlTestResult> ProxyManager::run_test(proxy::AnyOutboundHandler outbound, const std::string& url,
                                                      std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  const std::string name = outbound->name();
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return failed(fmt::format("invalid url: {}: {}", url, parsed.error().message()));
  // host_address() drops the brackets of an IPv6 literal, so [::1] becomes ::1 for the destination
  // and the TLS name.
  const std::string host = parsed->host_address();
  if (host.empty()) co_return failed(fmt::format("invalid url: {}: no host found", url));
  const std::string scheme = parsed->scheme();
  std::uint16_t port = 0;
  if (scheme == "http") {
    port = 80;
  } else if (scheme == "https") {
    port = 443;
  } else {
    co_return failed(fmt::format("invalid url: {}: unsupported scheme {}", url, scheme));
  }
  // A port written in the URL replaces the scheme's default: an http URL with :8080 goes to 8080,
  // not 80.
  if (parsed->has_port()) port = parsed->port_number();
  auto destination = session::SocksAddr::try_from_host_port(host, port);
  if (!destination) co_return failed("must be valid destination");

  session::Session session;
  session.network = session::Network::Tcp;
  session.destination = std::move(destination).value();
  session.iface = net::stored_default_outbound_interface();
  session.packet_mark = mark_;

  // Connect through the outbound, bounded by the limit.
  const auto connect_started = Clock::now();
  asio::steady_timer connect_timer(executor, limit);
  auto connecting = outbound->connect_stream(session, resolver_);
  auto waiting = connect_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The operator cancels the slower side and returns once both have ended. Index 1 means that the
  // timer finished first.
  auto raced = co_await (std::move(connecting) || std::move(waiting));
  if (raced.index() == 1) co_return timed_out("URL test timeout");
  auto connected = std::get<0>(std::move(raced));
  if (!connected) co_return std::move(connected).error();
  const auto connect_time = since(connect_started);
  // Shared ownership lets the adapter use the stream while a Deadline watches it weakly.
  std::shared_ptr<proxy::ProxyStream> stream(std::move(connected).value());

  if (scheme == "http") {
    proxy::ProxyStreamAdapter adapter(stream, executor);
    auto delay = co_await exchange(adapter, stream, url, host, name, limit);
    if (!delay) co_return std::move(delay).error();
    // delay is the exchange alone and total adds the set-up: 30 ms to connect and 50 ms for the
    // exchange give 50 and 80.
    co_return UrlTestDelay{*delay, connect_time + *delay};
  }

  auto trust = tls_ ? tls_ : system_trust();
  if (!trust) co_return failed("no trust roots for https tests");
  // ssl::context takes over the handle and frees it in its destructor. The extra reference pays
  // for that; without it the shared configuration would lose its SSL_CTX after one test.
  SSL_CTX_up_ref(trust->ctx());
  ssl::context context(trust->ctx());
  ssl::stream<proxy::ProxyStreamAdapter> tls_stream(proxy::ProxyStreamAdapter(stream, executor), context);
  if (!tls::prepare_client_ssl(tls_stream.native_handle(), host).ok()) co_return failed("must be valid SNI");
  const auto tls_started = Clock::now();
  Deadline handshake_deadline(executor, stream, limit);
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  handshake_deadline.stop();
  if (handshake_deadline.fired()) co_return timed_out("TLS handshake timed out");
  if (hec) {
    // A certificate that was turned down has a text of its own, preferred over the general
    // handshake error when there is one.
    auto refused = tls::verification_failure(tls_stream.native_handle());
    co_return failed(fmt::format("failed to handshake: {}", refused ? *refused : hec.message()));
  }
  const auto tls_time = since(tls_started);
  auto delay = co_await exchange(tls_stream, stream, url, host, name, limit);
  if (!delay) co_return std::move(delay).error();
  // With 30 ms to connect, 40 ms for TLS and 50 ms for the exchange, delay is 50 and total 120.
  co_return UrlTestDelay{*delay, connect_time + tls_time + *delay};
}

asio::awaitable<std::vector<UrlTestResult>> ProxyManager::check_all(std::vector<proxy::AnyOutboundHandler> outbounds,
                                                                    std::string url,
                                                                    std::optional<std::chrono::milliseconds> timeout) {
  auto executor = co_await asio::this_coro::executor;
  const auto limit = timeout.value_or(kDefaultTimeout);
  {
    std::lock_guard lock(mutex_);
    // Made on first use because the channel needs an executor, which the constructor does not get.
    // Later calls share these permits, whatever executor they run on.
    if (!permits_) permits_ = std::make_shared<Permits>(executor);
  }
  auto permits = permits_;
  using Finished = runtime::ConcurrentChannel<std::pair<std::size_t, std::optional<UrlTestResult>>>;
  // Room for one result per task, so the try_send at a task's end never finds the channel full;
  // the extra slot keeps the capacity above zero for an empty list.
  auto finished = std::make_shared<Finished>(executor, outbounds.size() + 1);

  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    // The task is detached and can outlast this call's frame, so it captures its own copies;
    // co_spawn keeps the lambda, and with it the captures, until the coroutine ends.
    auto task = [this, permits, finished, i, outbound = outbounds[i], url, limit]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The timer starts only after this wait, so queueing does not use up the limit. Twenty
      // outbounds that all hang with a 5 s limit run as 8, 8 and 4 and take about 15 s.
      co_await runtime::send(permits->slots, 0);
      const auto now_running = ++permits->running;
      // A failed exchange reloads peak, so the loop ends once this task has stored its count or
      // another has stored one at least as high.
      for (auto peak = permits->peak.load(); now_running > peak && !permits->peak.compare_exchange_weak(peak, now_running);) {
      }
      const std::string name = outbound->name();
      // The test runs on its own; when the limit passes first it is left
      // to end by itself and what it finds is dropped.
      auto answer = std::make_shared<runtime::ConcurrentChannel<std::optional<UrlTestResult>>>(ex, 1);
      // Racing run_test() directly would keep the permit until a cancelled test had wound down,
      // since the race waits for both sides. A cancelled channel receive ends promptly.
      auto test = [this, answer, outbound, url, limit]() -> asio::awaitable<void> {
        auto result = co_await run_test(outbound, url, limit);
        // The channel has room for one value, so a late answer is stored without a receiver and
        // vanishes with the last pointer to the channel.
        runtime::try_send(*answer, std::optional<UrlTestResult>(std::move(result)));
      };
      asio::co_spawn(ex, std::move(test), asio::detached);
      asio::steady_timer timer(ex, limit);
      auto receiving = runtime::receive<std::optional<UrlTestResult>>(*answer);
      auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto raced = co_await (std::move(receiving) || std::move(waiting));
      const auto now = std::chrono::system_clock::now();
      // Stands unless an answer arrives before the timer.
      UrlTestResult result = timed_out("bounded selector health check timed out");
      if (raced.index() == 0) {
        auto received = std::get<0>(std::move(raced));
        if (received && *received) result = std::move(**received);
      }
      if (result) {
        record_delay(name, true, result->delay, now);
      } else {
        record_delay(name, false, std::chrono::nanoseconds(0), now);
        log::warn(kTarget, "healthcheck {} -> {} failed: {}", name, url, result.error().display());
      }
      // Lowered after the outcome is recorded, so a count of zero means no finished test is still
      // unrecorded, and before the permit goes back, so running cannot exceed kTestPermits.
      --permits->running;
      int slot = 0;
      (void)permits->slots.try_receive([&slot](boost::system::error_code, int value) { slot = value; });
      runtime::try_send(*finished, std::make_pair(i, std::optional<UrlTestResult>(std::move(result))));
    };
    asio::co_spawn(executor, std::move(task), asio::detached);
  }

  // Every slot starts as a failure, so an index whose result never arrives still holds an error.
  std::vector<UrlTestResult> results(outbounds.size(), UrlTestResult(failed("url test did not finish")));
  for (std::size_t n = 0; n < outbounds.size(); ++n) {
    // Results arrive in the order the tests finish; the index sent along puts each back at its
    // outbound's place.
    auto one = co_await runtime::receive<std::pair<std::size_t, std::optional<UrlTestResult>>>(*finished);
    if (!one) break;
    if (one->second) results[one->first] = std::move(*one->second);
  }
  co_return results;
}

std::optional<std::uint32_t> delay_to_millis(const UrlTestResult& result) {
  if (!result) return std::nullopt;
  // The cast cuts off fractions, so 80.9 ms becomes 80. The range check runs on the wide count,
  // before the narrowing below could wrap it.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(result->total).count();
  if (ms < 0 || ms > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(ms);
}

std::vector<std::pair<std::string, std::optional<std::uint32_t>>> encode_latency_results(
    const std::vector<std::string>& names, const std::vector<UrlTestResult>& results) {
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> out;
  // Pairs go by position alone, so both lists must be in the same order; three names with two
  // results give two pairs.
  const auto n = std::min(names.size(), results.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(names[i], delay_to_millis(results[i]));
  return out;
}

}  // namespace skarn::app::remote
