// UDP dispatch: every client packet routed on its own; packets of one client
// through one outbound share one outbound datagram; replies carry the
// address the client sent to; idle outbound datagrams are closed by a
// cleaner.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "skarn-lib/app/dispatcher/dispatcher.h"
#include "skarn-lib/app/dispatcher/udp_session_handle.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/log_rate_limit.h"
#include "skarn-lib/common/runtime/channel.h"
#include "skarn-lib/common/runtime/channel_close.h"

namespace skarn::app::dispatcher {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using session::SocksAddr;
using session::UdpPacket;

namespace detail {
// Completion of a supervisor (or of one relay task), awaitable from any
// thread once.
struct SupervisorDone {
  // Room for one signal lets complete() run before anybody waits: the signal stays in the buffer
  // until a receive takes it.
  explicit SupervisorDone(asio::any_io_executor ex) : channel(ex, 1) {}
  std::atomic<bool> finished{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;

  // The flag is set before the channel is touched, so a waiter woken by the channel already finds
  // finished() true. Closing the channel also releases a waiter that did not get the single
  // signal.
  void complete() {
    finished.store(true, std::memory_order_release);
    channel.try_send(boost::system::error_code{});
    channel.close();
  }
  asio::awaitable<void> wait() {
    if (finished.load(std::memory_order_acquire) && !channel.ready()) co_return;
    // A receive on a closed channel ends with an error; as_tuple turns it into a value that is
    // dropped here, so waiting does not throw for it.
    co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  }
};
}  // namespace detail

// Returns only after the supervisor has ended, which includes stopping the outbound relays, not
// merely after the request to stop.
asio::awaitable<void> UdpSessionHandle::close() {
  token_.cancel();
  co_await done_->wait();
}

// Unlike close(), this cancels nothing: it waits until the session ends for a reason of its own,
// such as the inbound running out of packets.
asio::awaitable<void> UdpSessionHandle::join() { co_await done_->wait(); }

bool UdpSessionHandle::finished() const { return done_->finished.load(std::memory_order_acquire); }

namespace {

constexpr std::string_view kUdpDispatchLog = "skarn::app::dispatcher";
// Counted in packets, for each outbound's queue and for the shared reply queue. A full queue makes
// the sender wait, so a slow side holds back the other instead of growing memory.
constexpr std::size_t kChannelCapacity = 256;
// Number of send destinations one relay remembers; a further one evicts an existing entry.
constexpr std::size_t kReplyMapLimit = 256;
// The largest value of UDP's 16-bit length field, so a received datagram is not cut short by the
// buffer.
constexpr std::size_t kRecvBuffer = 65535;
// A session whose inbound was handed over keeps each outbound datagram
// until it has carried no answer for this long: answers to what the client
// sent just before are on their way.
constexpr std::chrono::seconds kHandoverDrain{10};
// During a drain an outbound is found idle about a second after its ten seconds are over, rather
// than after a whole cleaner period.
constexpr std::chrono::seconds kHandoverDrainCheck{1};

// The destination is left out: one client can reach many destinations through one outbound
// datagram, while two clients never share one, so a reply's receiver follows from the key alone.
struct OutboundHandleKey {
  std::string outbound_name;
  session::SocketAddr src_addr;
  bool operator==(const OutboundHandleKey&) const = default;
  std::string debug_string() const {
    return fmt::format("OutboundHandleKey {{ outbound_name: \"{}\", src_addr: {} }}", outbound_name,
                       src_addr.to_string());
  }
};
struct KeyHash {
  std::size_t operator()(const OutboundHandleKey& k) const {
    // Looked up for every client packet: hash the address fields, not its text.
    const std::size_t addr = std::hash<asio::ip::address>()(k.src_addr.ip) ^
                             (std::size_t{k.src_addr.port} << 16) ^ k.src_addr.flow_label;
    return std::hash<std::string>()(k.outbound_name) ^ (addr << 1);
  }
};

// Time of last use, kept as milliseconds since `base` so that it fits in one atomic: a relay
// refreshes it without the table lock while the cleaner reads it. `last` starts at 0, so a new
// outbound counts as used at its creation. Example: refreshed at 4000 and looked at when
// elapsed_ms() is 14500, it has been idle for 10500 ms.
struct Activity {
  Clock::time_point base = Clock::now();
  std::atomic<std::uint64_t> last{0};
  std::uint64_t elapsed_ms() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - base).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  void refresh() { last.store(elapsed_ms(), std::memory_order_release); }
};

// A send destination's place in the reply map, looked up for every packet
// in both directions: hashed from the address itself, no text built.
struct ReplyKeyHash {
  // An address is either an IP or a domain, so the domain pointer is used without a check once
  // ip() has returned null.
  std::size_t operator()(const SocksAddr& a) const {
    if (const auto* ip = a.ip()) return std::hash<asio::ip::address>()(ip->ip) ^ (std::size_t{ip->port} << 1);
    const auto* d = a.domain();
    return std::hash<std::string>()(d->name) ^ (std::size_t{d->port} << 1);
  }
};

using PacketChannel = runtime::Channel<std::pair<UdpPacket, SocksAddr>>;
using ReplyChannel = runtime::Channel<UdpPacket>;

// Copies stand for the same relay: the table, the relay and the cleaner each hold one, and
// cancelling or refreshing through one copy is seen by the others. That is why handles can be
// copied out of the table and used after the lock is released.
struct OutboundHandle {
  std::shared_ptr<PacketChannel> sender;
  runtime::CancellationToken abort;
  std::shared_ptr<detail::SupervisorDone> done;
  std::shared_ptr<Activity> activity;
  // An ended relay keeps its table entry until the next packet for its key, the cleaner or the
  // final shutdown removes it, so a found entry must be checked with this before use.
  bool running() const { return !done->finished.load(std::memory_order_acquire); }
};

// Everything one dispatch session shares between its tasks.
struct UdpSession : std::enable_shared_from_this<UdpSession> {
  UdpSession(asio::any_io_executor executor, DispatcherPtr dispatcher, session::Session session,
             proxy::inbound::InboundDatagramPtr inbound, std::chrono::milliseconds timeout)
      : executor(executor),
        dispatcher(std::move(dispatcher)),
        session(std::move(session)),
        inbound(std::move(inbound)),
        timeout(timeout),
        period(std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(30))),
        replies(executor, kChannelCapacity) {}

  asio::any_io_executor executor;
  DispatcherPtr dispatcher;
  session::Session session;
  proxy::inbound::InboundDatagramPtr inbound;
  std::chrono::milliseconds timeout;
  // The smaller of the timeout and 30 s: a 10 s timeout is scanned every 10 s, a 5 min one every
  // 30 s. An idle outbound is thus closed roughly between one timeout and one timeout plus one
  // period after its last use.
  std::chrono::milliseconds period;
  // Fed by the relays of all outbounds and drained by reply_task alone, so sends to the inbound
  // happen one at a time.
  ReplyChannel replies;
  // Guards `table`. It is held for short blocks without a co_await; keep it so, because a
  // coroutine suspended with the lock held would block the other tasks or deadlock.
  std::mutex table_mutex;
  std::unordered_map<OutboundHandleKey, OutboundHandle, KeyHash> table;

  asio::awaitable<void> request_task();
  asio::awaitable<void> reply_task();
  // Ends the outbound datagrams idle for `idle`, every `every`; with
  // `until_empty`, returns once none is left.
  asio::awaitable<void> cleaner(std::chrono::milliseconds idle, std::chrono::milliseconds every,
                                bool until_empty);
  asio::awaitable<void> supervisor(runtime::CancellationToken token,
                                   std::shared_ptr<detail::SupervisorDone> done);
  void spawn_relay(const OutboundHandleKey& key, TrackedDatagramPtr datagram,
                   const OutboundHandle& handle, session::Session packet_session);
  static asio::awaitable<void> abort_and_wait(std::vector<OutboundHandle> handles);
};

// Cancels every relay before waiting for the first, so they wind down together and the wait lasts
// as long as the slowest, not the sum. Callers take the handles out of the table beforehand, so no
// new packet is queued to a relay that is being stopped.
asio::awaitable<void> UdpSession::abort_and_wait(std::vector<OutboundHandle> handles) {
  for (auto& h : handles) h.abort.cancel();
  for (auto& h : handles) co_await h.done->wait();
}

// Handles one packet at a time, so a slow resolve or connect holds back those behind it. In return
// this task is the sole inserter into the table: nobody else can build an outbound for the same
// key between the lookup and the insertion. Except for the inbound ending, a failure drops the one
// packet and the loop goes on.
asio::awaitable<void> UdpSession::request_task() {
  for (;;) {
    auto received = co_await inbound->recv();
    if (!received) {
      log::trace(kUdpDispatchLog, "UDP session local -> remote finished for {}", session);
      co_return;
    }
    UdpPacket packet = std::move(*received);
    // The source becomes a socket address below, both as part of the key and as the target of
    // replies, which a domain cannot provide.
    if (!packet.src_addr.is_ip()) {
      log::warn(kUdpDispatchLog, "dropping UDP packet with a domain source {} for {}",
                packet.src_addr.to_string(), session);
      continue;
    }
    // A fresh copy for each packet: the source, destination and resolved IP set below must not
    // carry over to the next one.
    session::Session packet_session = session;
    std::optional<asio::ip::address> sent_to_ip;
    if (const auto* ip = packet.dst_addr.ip()) {
      packet.dst_addr = ip->canonical();
      // Remembered separately because the destination may be replaced by a domain below, and the
      // range check still needs the IP the client used.
      sent_to_ip = packet.dst_addr.ip()->ip;
      packet_session.resolved_ip = sent_to_ip;
    }
    // The same form goes into the key and, from there, into the destination of every reply.
    packet_session.source = packet.src_addr.must_into_socket_addr().canonical();
    auto& resolver = *dispatcher->resolver();
    auto dest = co_await Dispatcher::resolve_fake_ip_destination(resolver, packet.dst_addr);
    if (!dest) {
      packet_session.destination = packet.dst_addr;
      log::warn(kUdpDispatchLog, "failed to resolve destination {}", packet_session);
      continue;
    }
    packet_session.destination = std::move(*dest);
    // A fake IP mapped back to its domain is no destination IP of its own:
    // rules must never see it.
    if (sent_to_ip && packet_session.destination.is_domain() && resolver.fake_ip_enabled() &&
        co_await resolver.in_fake_ip_range(*sent_to_ip)) {
      packet_session.resolved_ip.reset();
    }

    auto route = co_await dispatcher->choose_route(packet_session);
    auto handler = co_await dispatcher->handler_for(route.name, packet_session);
    if (!handler) continue;

    OutboundHandleKey key{route.name, packet_session.source};
    if (auto* group = handler->as_group()) {
      // Keyed by the group's current member rather than the group: after a switch the key differs,
      // so the client's next packet opens a datagram through the new member while the old one is
      // left to fall idle.
      if (auto member = co_await group->current()) key.outbound_name = member->name();
    }
    std::shared_ptr<PacketChannel> sender;
    {
      // An entry whose relay has ended is erased and the packet falls through to build a new one.
      // For a running one the channel's shared pointer is copied, so it stays valid if the cleaner
      // erases the entry after the lock is released.
      std::lock_guard lock(table_mutex);
      if (auto it = table.find(key); it != table.end()) {
        if (it->second.running()) sender = it->second.sender;
        else table.erase(it);
      }
    }
    // Where the packet really goes, while packet.dst_addr keeps the address the client used. The
    // two travel as a pair so that the relay can map an answer from the first back to the second.
    const SocksAddr send_to = packet_session.destination;
    if (sender) {
      log::debug(kUdpDispatchLog, "reusing {} sent to remote", packet_session);
      // Waits while the queue is full. If the relay ends meanwhile it closes the channel, the send
      // reports false and this packet is lost; the next one finds the relay ended and rebuilds it.
      const bool sent = co_await runtime::send(*sender, std::make_pair(std::move(packet), send_to));
      if (!sent) {
        log::error(kUdpDispatchLog, "failed to send packet to remote: {}", "channel closed");
      }
      continue;
    }
    log::debug(kUdpDispatchLog, "building {} outbound datagram connecting", packet_session);
    auto connected = co_await handler->connect_datagram(packet_session, dispatcher->resolver());
    if (!connected) {
      // Every packet to a refused destination (a REJECT rule) fails the
      // same way: one line per cause per interval.
      static log::RateLimit connect_failures;
      const std::string why = connected.error().display();
      log::limited(connect_failures, why, log::Level::Error, kUdpDispatchLog, "failed to connect outbound: {}", why);
      continue;
    }
    log::debug(kUdpDispatchLog, "{} outbound datagram connected", packet_session);
    auto datagram = std::make_unique<TrackedDatagram>(std::move(*connected));
    // Registered before the relay starts, so the first packet is already counted. The tracked
    // session is that of the packet which opened the datagram, though later packets may go
    // elsewhere.
    co_await datagram->register_tracking(packet_session, dispatcher->statistics(), route.rule);
    OutboundHandle handle{std::make_shared<PacketChannel>(executor, kChannelCapacity),
                          runtime::CancellationToken(),
                          std::make_shared<detail::SupervisorDone>(executor),
                          std::make_shared<Activity>()};
    // Nothing suspends between starting the relay and putting it in the table. A cancelled request
    // task therefore cannot leave behind a relay that the supervisor's final sweep would miss.
    spawn_relay(key, std::move(datagram), handle, packet_session);
    {
      std::lock_guard lock(table_mutex);
      table[key] = handle;
    }
    const bool sent = co_await runtime::send(*handle.sender, std::make_pair(std::move(packet), send_to));
    if (!sent) {
      log::error(kUdpDispatchLog, "failed to send packet to remote: {}", "channel closed");
    }
  }
}

// The relay of one outbound datagram: client packets out, replies back with
// the source the client sent to.
void UdpSession::spawn_relay(const OutboundHandleKey& key, TrackedDatagramPtr datagram,
                             const OutboundHandle& handle, session::Session packet_session) {
  struct Memory {
    // The one client destination seen so far. It serves answers whose source is not in the map: a
    // packet sent to a domain is mapped under that domain, but its answer comes from an IP.
    std::optional<SocksAddr> single;
    // Set at the second distinct client destination and not cleared again: from then on an unknown
    // source could belong to either, so guessing stops and an exact match is required.
    bool ambiguous = false;
    // send destination -> client destination; none: conflicting.
    std::unordered_map<SocksAddr, std::optional<SocksAddr>, ReplyKeyHash> reply_map;
  };
  // Captures nothing and takes its state by value, because a coroutine refers to its lambda's
  // captures without owning them, and this lambda is gone when spawn_relay returns. The two inner
  // lambdas may capture by reference, since this frame outlives both.
  auto relay = [](std::shared_ptr<UdpSession> self, OutboundHandleKey key,
                  std::shared_ptr<TrackedDatagram> dg, OutboundHandle handle,
                  session::Session packet_session) -> asio::awaitable<void> {
    auto memory = std::make_shared<Memory>();
    auto outgoing = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto item = co_await runtime::receive<std::pair<UdpPacket, SocksAddr>>(*handle.sender);
        // The channel was closed; returning here ends the whole relay.
        if (!item) co_return;
        auto& [packet, send_to] = *item;
        const SocksAddr client_dst = packet.dst_addr;
        if (!memory->ambiguous) {
          if (!memory->single) memory->single = client_dst;
          else if (*memory->single != client_dst) {
            memory->ambiguous = true;
            memory->single.reset();
          }
        }
        auto it = memory->reply_map.find(send_to);
        if (it == memory->reply_map.end()) {
          // begin() of an unordered map is an arbitrary entry, not the oldest. Answers from the
          // evicted address then depend on `single`, or are dropped if the client has used several
          // destinations.
          if (memory->reply_map.size() >= kReplyMapLimit) memory->reply_map.erase(memory->reply_map.begin());
          memory->reply_map.emplace(send_to, client_dst);
        } else if (it->second && *it->second != client_dst) {
          // Two client destinations lead to the same send destination, so its answers fit both.
          // Example: D1 and D2 both resolve to X; the first packet stores X -> D1, the second
          // clears it, and answers from X are dropped instead of being given a wrong source. The
          // empty entry stays until evicted.
          it->second.reset();
        }
        auto sent = co_await dg->send_to(asio::buffer(packet.data), send_to);
        if (!sent.ok()) log::warn(kUdpDispatchLog, "failed to send packet to remote: {}", sent.ec.message());
        // Also reached after a failed send: the client is still using this outbound, and one
        // failed packet does not end the relay.
        handle.activity->refresh();
      }
    };
    auto incoming = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(kRecvBuffer);
      for (;;) {
        SocksAddr from;
        auto r = co_await dg->recv_from(asio::buffer(buf), from);
        // Any receive error ends the relay. This is also how a close through the statistics
        // manager takes effect, as a closed tracked datagram reports eof here.
        if (r.ec) co_return;
        std::optional<SocksAddr> restored;
        auto it = memory->reply_map.find(from);
        // An entry that is present but empty means a conflict and must not fall back to `single`;
        // the fallback is for sources that are not in the map.
        if (it != memory->reply_map.end()) restored = it->second;
        else if (!memory->ambiguous && memory->single) restored = memory->single;
        if (!restored) {
          log::warn(kUdpDispatchLog,
                    "dropping UDP response from {}: its source cannot be uniquely restored for {}",
                    from.to_string(), packet_session);
          continue;
        }
        // The payload is copied out because `buf` is reused by the next receive. The source is the
        // address the client sent to, and the destination is the client itself.
        UdpPacket reply{std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)),
                        *restored, SocksAddr(key.src_addr)};
        log::debug(kUdpDispatchLog, "UDP NAT for packet: {}, session: {}", reply.debug_string(), packet_session);
        const bool sent = co_await runtime::send(self->replies, std::move(reply));
        if (!sent) {
          log::warn(kUdpDispatchLog, "failed to send packet to local: {}", "channel closed");
          continue;
        }
        // Only an answer that was queued for the client counts as use; dropped ones do not keep
        // the outbound alive.
        handle.activity->refresh();
      }
    };
    // The first of the three to finish cancels the others, and the expression returns once they
    // have all stopped, so nothing still refers to this frame afterwards.
    co_await (outgoing() || incoming() || handle.abort.cancelled());
    // Whatever ended the relay, nobody may wait on its full channel: a
    // send waiting for room there fails now.
    runtime::close(*handle.sender);
  };
  auto done = handle.done;
  // The coroutine holds the session through a shared pointer, so it outlives each relay. The
  // completion handler runs whether the relay returned or threw, so abort_and_wait() is not left
  // waiting by an exception.
  asio::co_spawn(executor,
                 relay(shared_from_this(), key, std::shared_ptr<TrackedDatagram>(std::move(datagram)),
                       handle, std::move(packet_session)),
                 [done](std::exception_ptr) { done->complete(); });
}

// Its end also ends the session, because the supervisor waits for the first of its tasks. Hence an
// ordinary send error costs one reply and the loop goes on, while an aborted operation returns.
asio::awaitable<void> UdpSession::reply_task() {
  for (;;) {
    auto packet = co_await runtime::receive<UdpPacket>(replies);
    if (!packet) {
      log::trace(kUdpDispatchLog, "UDP session remote -> local finished for {}", session);
      co_return;
    }
    if (auto ec = co_await inbound->send(std::move(*packet)); ec) {
      // The inbound's socket is gone: nothing more reaches the client.
      if (ec == asio::error::operation_aborted) co_return;
      log::error(kUdpDispatchLog, "failed to send packet to local: {}", ec.message());
    }
  }
}

// Scans first and sleeps afterwards, so a drain with no outbound left returns at once. Example
// with a limit and interval of 10 s: an outbound last used at 3 s has been idle 7 s at the 10 s
// scan and stays; at 20 s it has been idle 17 s and is closed.
asio::awaitable<void> UdpSession::cleaner(std::chrono::milliseconds idle_limit, std::chrono::milliseconds every,
                                          bool until_empty) {
  log::trace(kUdpDispatchLog, "timeout udp session cleaner scanning");
  asio::steady_timer timer(executor);
  for (;;) {
    log::trace(kUdpDispatchLog, "timeout udp session cleaner ticking");
    std::vector<OutboundHandle> expired;
    std::size_t alive = 0;
    {
      std::lock_guard lock(table_mutex);
      for (auto it = table.begin(); it != table.end();) {
        const auto& a = *it->second.activity;
        // Read before `last`: a refresh in between can make `last` the larger one, and the
        // comparison below turns that into 0 instead of an unsigned wrap that would expire an
        // outbound just used.
        const auto elapsed = a.elapsed_ms();
        const auto last = a.last.load(std::memory_order_acquire);
        const auto idle = elapsed > last ? elapsed - last : 0;
        if (std::chrono::milliseconds(idle) >= idle_limit) {
          log::trace(kUdpDispatchLog, "udp session expired: {}", it->first.debug_string());
          // Copied before the erase, since the relay still has to be cancelled and awaited; that
          // happens after the lock is released.
          expired.push_back(it->second);
          it = table.erase(it);
        } else {
          ++alive;
          ++it;
        }
      }
    }
    const auto removed = expired.size();
    co_await abort_and_wait(std::move(expired));
    log::trace(kUdpDispatchLog, "timeout udp session cleaner finished, alived: {}, expired: {}", alive, removed);
    if (until_empty && alive == 0) co_return;
    // The interval starts after the expired relays have stopped, so a slow stop delays the next
    // scan rather than overlapping it.
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The wait was cancelled because another of the supervisor's tasks finished first.
    if (ec) co_return;
  }
}

asio::awaitable<void> UdpSession::supervisor(runtime::CancellationToken token,
                                             std::shared_ptr<detail::SupervisorDone> done) {
  // The first of: cancelled, either direction ended. The cleaner runs until
  // then and is stopped before the outbound datagrams are drained.
  // The client's packets, until the inbound has none. One handed over to
  // the next listener (which takes the client's packets from now on) still
  // reaches the client: the answers to what this session passed on come
  // back through it until its outbound datagrams fall idle.
  auto requests = [&]() -> asio::awaitable<void> {
    co_await request_task();
    // Without a handover the end of the client's packets ends the session at once, and outbounds
    // with answers under way are cut off.
    if (!inbound->handed_over()) co_return;
    log::trace(kUdpDispatchLog, "UDP session handed over, draining for {}", session);
    // While this runs, reply_task still delivers answers, as the group below has not finished. The
    // regular cleaner scans the same table meanwhile; each entry is erased under the lock, so just
    // one of the two gets to stop it.
    co_await cleaner(kHandoverDrain, kHandoverDrainCheck, true);
  };
  // With `until_empty` false the cleaner does not finish by itself, so the left-hand group decides
  // when the session ends. On return the losing tasks have been cancelled and have stopped,
  // including request_task, so no new outbound can enter the table after this line.
  co_await ((requests() || reply_task() || token.cancelled()) || cleaner(timeout, period, false));
  log::trace(kUdpDispatchLog, "dropping timeout udp session manager");
  std::vector<OutboundHandle> all;
  {
    std::lock_guard lock(table_mutex);
    for (auto& [k, h] : table) all.push_back(h);
    table.clear();
  }
  // A relay may be waiting for room in `replies`, which nobody reads any more; the abort ends that
  // wait too.
  co_await abort_and_wait(std::move(all));
  log::trace(kUdpDispatchLog, "UDP dispatcher session fully stopped for {}", session);
}

}  // namespace

UdpSessionHandle spawn_udp_session_tasks(asio::any_io_executor executor, DispatcherPtr dispatcher,
                                         session::Session session, proxy::inbound::InboundDatagramPtr inbound,
                                         std::chrono::milliseconds timeout) {
  // Has to come before the session derives its scan period: a timeout of 0 would give a period of
  // 0, and the cleaner would scan without pause and expire every outbound at once.
  if (timeout.count() <= 0) timeout = std::chrono::seconds(10);
  runtime::CancellationToken token;
  auto done = std::make_shared<detail::SupervisorDone>(executor);
  auto state = std::make_shared<UdpSession>(executor, std::move(dispatcher), std::move(session),
                                            std::move(inbound), timeout);
  // The supervisor is a member coroutine and does not own its object; the `state` captured by the
  // completion handler keeps the session alive until the supervisor has ended. The handler also
  // runs after an exception, so close() and join() return in that case too.
  asio::co_spawn(executor, state->supervisor(token, done),
                 [state, done](std::exception_ptr) { done->complete(); });
  return UdpSessionHandle(token, done);
}

// shared_from_this() requires the dispatcher to be owned by a shared pointer; the session keeps a
// reference, so the dispatcher lives at least as long as the session's tasks.
UdpSessionHandle Dispatcher::dispatch_datagram(asio::any_io_executor executor,
                                               session::Session session,
                                               proxy::inbound::InboundDatagramPtr inbound) {
  return spawn_udp_session_tasks(std::move(executor), shared_from_this(), std::move(session),
                                 std::move(inbound), kUdpSessionTimeout);
}

}  // namespace skarn::app::dispatcher
