/*
 * Runs a relay coroutine for each flow the host activates and keeps a table of them, so that they
 * can be ended singly or together. An activation registers a cancellation token and an end marker,
 * wraps the host's channels or socket as an inbound and spawns the relay. The relay hands port 53
 * to the engine's resolver when there is one, and other traffic to the dispatcher. Closing cancels
 * the token first and then awaits the end marker. The table and the shutdown flag change under one
 * mutex, so no session can register once shutdown has taken the table.
 */
#include "skarn-lib/app/embedded_flow/embedded_flow_engine.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "skarn-lib/app/dns/dns_handler.h"
#include "skarn-lib/app/engine/engine_control.h"
#include "skarn-lib/app/engine/start_components.h"
#include "skarn-lib/app/reset/network_reset.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/dns_over_tcp.h"
#include "skarn-lib/proxy/net/interfaces.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::app::embedded_flow {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "skarn::app::embedded_flow";

bool has_dhcp(const std::vector<config::NameServer>& list) {
  for (const auto& ns : list) {
    if (ns.protocol == config::NameServerProtocol::Dhcp) return true;
  }
  return false;
}

// One DHCP entry is enough for create() to refuse the configuration, so the per-pattern policies
// are searched as well as the plain lists.
bool uses_dhcp_nameserver(const config::DnsConfig& dns) {
  if (has_dhcp(dns.nameserver) || has_dhcp(dns.fallback) || has_dhcp(dns.default_nameserver)) return true;
  // This list is optional, so it is tested before it is read.
  if (dns.proxy_server_nameserver && has_dhcp(*dns.proxy_server_nameserver)) return true;
  for (const auto& [pattern, ns] : dns.nameserver_policy) {
    if (ns.protocol == config::NameServerProtocol::Dhcp) return true;
  }
  return false;
}

// A flow's connection to port 53 is the system's lookup over TCP (the host
// claims it whatever the resolver), answered by the engine's resolver as
// its datagrams are (below); without a resolver it goes to the dispatcher.
// The engine's resolver as the answer to a flow's request (fake IPs asked for).
proxy::DnsAnswer engine_dns_answer(dns::DnsResolverPtr resolver) {
  // With no resolver the result is an empty function that must not be called; both relays test the
  // resolver before they take the DNS path.
  if (!resolver) return {};
  // The lambda holds its own copy of the resolver pointer, as it outlives this call.
  return [resolver](dns::wire::Message request) { return dns::DnsHandler::handle(*resolver, std::move(request), true); };
}

asio::awaitable<void> answer_dns_over_tcp(proxy::ProxyStreamPtr inbound, dns::DnsResolverPtr resolver) {
  co_await proxy::serve_dns_over_tcp(*inbound, engine_dns_answer(std::move(resolver)));
}

// The dispatcher owns the flow's stream for the connection's life; the
// session's token cuts it short.
asio::awaitable<void> flow_relay_tcp(session::Session session, proxy::ProxyStreamPtr inbound,
                                     dns::DnsResolverPtr resolver, dispatcher::DispatcherPtr dispatcher,
                                     runtime::CancellationToken token, std::shared_ptr<TaskDone> done) {
  {
    // Read before the session is moved into the dispatcher's call below.
    const bool dns = resolver && session.destination.port() == 53;
    // Only the chosen branch is evaluated, so the inbound stream is moved exactly once.
    auto relay = dns ? answer_dns_over_tcp(std::move(inbound), std::move(resolver))
                     : dispatcher->dispatch_stream(std::move(session), std::move(inbound));
    auto stop = token.cancelled();
    // Whichever side finishes first cancels the other, and the await resumes when both have ended.
    // A cancelled token therefore ends the relay, and a finished relay ends the wait on the token.
    co_await (std::move(relay) || std::move(stop));
  }
  // Set last, after the block has ended, because close_session() and shutdown() take this as the
  // sign that the relay is over.
  done->set();
}

// A flow's datagrams to port 53 are the system's lookups (the host claims
// them whatever the resolver): the engine's resolver answers them, from the
// address they were sent to, so names get the engine's addresses (fake IPs
// in fake-IP mode) and its domain rules apply. Every other datagram goes to
// the dispatcher as it came.
class DnsAnsweringDatagram final : public proxy::inbound::InboundDatagram {
 public:
  DnsAnsweringDatagram(proxy::inbound::InboundDatagramPtr inner, dns::DnsResolverPtr resolver)
      : inner_(std::move(inner)), resolver_(std::move(resolver)), answer_(engine_dns_answer(resolver_)) {}

  // DNS queries are answered inside this loop and do not reach the caller; it returns for other
  // datagrams, or with nullopt when the inner session ends. A query followed by a datagram to port
  // 443 gives the caller just the second one.
  asio::awaitable<std::optional<session::UdpPacket>> recv() override {
    for (;;) {
      auto packet = co_await inner_->recv();
      // The end of the flow must be tested first, since the port is read through the packet.
      if (!packet || !resolver_ || packet->dst_addr.port() != 53) co_return packet;
      auto request = dns::wire::decode_message(packet->data);
      if (!request) {
        log::debug(kTarget, "dropped a datagram to port 53 that is no DNS message: {}", request.error().display());
        // A bad datagram costs only itself: returning nullopt here would end the whole flow.
        continue;
      }
      auto wire = co_await proxy::answer_dns_request(std::move(request).value(), answer_);
      if (!wire) {
        log::warn(kTarget, "failed to answer a dns query of a flow: {}", wire.error().display());
        continue;
      }
      // Named, not a temporary of the co_await expression.
      session::UdpPacket answer;
      answer.data = std::move(wire).value();
      // The addresses are swapped: a query from A to B:53 is answered from B:53 to A, so the
      // asking program sees the reply come from the server it wrote to.
      answer.src_addr = packet->dst_addr;
      answer.dst_addr = packet->src_addr;
      (void)co_await inner_->send(std::move(answer));
    }
  }
  asio::awaitable<proxy::ErrorCode> send(session::UdpPacket packet) override {
    co_return co_await inner_->send(std::move(packet));
  }

 private:
  proxy::inbound::InboundDatagramPtr inner_;
  // Must stay declared before answer_, which the constructor builds from this member after the
  // parameter has been moved away.
  dns::DnsResolverPtr resolver_;
  proxy::DnsAnswer answer_;
};

asio::awaitable<void> flow_relay_udp(session::Session session, std::shared_ptr<AppleFlowDatagramSession> datagrams,
                                     dns::DnsResolverPtr resolver, dispatcher::DispatcherPtr dispatcher, std::chrono::milliseconds idle,
                                     runtime::CancellationToken token, std::shared_ptr<TaskDone> done) {
  {
    // The relay was spawned on a strand, so the session's tasks are started on that same strand.
    auto executor = co_await asio::this_coro::executor;
    proxy::inbound::InboundDatagramPtr inbound =
        std::make_shared<DnsAnsweringDatagram>(std::move(datagrams), std::move(resolver));
    auto handle = dispatcher::spawn_udp_session_tasks(executor, dispatcher, std::move(session), std::move(inbound),
                                                      idle);
    auto joined = handle.join();
    auto stop = token.cancelled();
    co_await (std::move(joined) || std::move(stop));
    // Awaited whether the tasks ended by themselves or the token fired, and before the end marker
    // is set, so a waiter does not resume while the close is still under way.
    co_await handle.close();
  }
  done->set();
}

}  // namespace

// Nothing is ever sent on the channel; closing it is the signal. If set() runs between the test
// and the receive, the channel is already closed and the receive completes at once. The tuple form
// turns the resulting error into a value instead of an exception.
asio::awaitable<void> TaskDone::wait() {
  if (is_set()) co_return;
  (void)co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<std::shared_ptr<EmbeddedFlowEngine>>> EmbeddedFlowEngine::create(
    config::InternalConfig config, std::filesystem::path working_dir, FlowLimits limits,
    asio::any_io_executor executor) {
  // Both refusals come before the process-wide set-up below, so a rejected configuration leaves
  // the stored default interface untouched.
  if (auto bad = check_limits(limits)) co_return SkarnError::other(bad->display());
  if (uses_dhcp_nameserver(config.dns)) {
    co_return SkarnError::invalid_config("DHCP nameservers are unavailable for transparent-proxy flows");
  }
  engine::engine_init_once();
  auto iface = net::get_outbound_interface();
  // Stored before the components start; it may hold no interface, which is logged but is not an
  // error.
  net::store_default_outbound_interface(iface);
  log::info(kTarget, "default outbound interface: {}, tun somark: {}",
            iface ? fmt::format("Some({}#{})", iface->name, iface->index) : std::string("None"), "None");

  runtime::CancellationToken root;
  auto built = co_await engine::start_components(std::move(config), std::move(working_dir), root, {}, nullptr,
                                                 /*flow_only=*/true);
  if (!built) co_return std::move(built).error();
  auto engine = std::make_shared<EmbeddedFlowEngine>(std::move(built).value(), limits, std::move(executor));
  // Must be in place before the engine is handed out, since open_session() derives the session
  // tokens from it and shutdown() cancels it.
  engine->root_ = std::move(root);
  co_return engine;
}

std::optional<std::pair<std::uint64_t, EmbeddedFlowEngine::ActiveSession>> EmbeddedFlowEngine::open_session() {
  std::lock_guard lock(sessions_mutex_);
  // Relays that ended by themselves leave their entry behind, and it is removed here. With
  // sessions 1, 2 and 3 in the table and 2 finished, the next call drops 2 and adds 4;
  // close_session(2) then returns false.
  std::erase_if(sessions_, [](const auto& entry) { return entry.second.done->is_set(); });
  // Tested under the mutex that shutdown() holds while it sets the flag and takes the table, so a
  // session is either refused here or found there.
  if (shutting_down()) return std::nullopt;
  // Ids start at 1 and count up without reuse, so a stale id cannot hit a later session.
  std::uint64_t id = next_session_id_++;
  ActiveSession active{root_.child(), std::make_shared<TaskDone>(executor_)};
  // The table keeps a copy and the caller gets the other; both point to the same end marker.
  sessions_.emplace(id, active);
  return std::make_pair(id, std::move(active));
}

// The host's ends are filled in only when a session opens; on nullopt they are left as they were.
std::optional<std::uint64_t> EmbeddedFlowEngine::activate_tcp(session::Session session, TcpHostEnds& host) {
  auto opened = open_session();
  if (!opened) return std::nullopt;
  auto& [id, active] = *opened;
  host.to_engine = std::make_shared<ChunkPipe>(executor_, limits_.queue_depth);
  host.from_engine = std::make_shared<ChunkPipe>(executor_, limits_.queue_depth);
  auto stream = std::make_unique<AppleFlowStream>(host.to_engine, host.from_engine, limits_.max_tcp_chunk_size);
  // A strand of its own keeps this relay's steps from running at the same time on several threads,
  // while different flows still run in parallel.
  asio::co_spawn(asio::make_strand(executor_),
                 flow_relay_tcp(std::move(session), std::move(stream), components_.resolver, components_.dispatcher,
                                active.token, active.done),
                 asio::detached);
  return id;
}

// Each failing path closes the descriptor, as the caller has given it up by calling. Once assign()
// succeeds the socket object owns it and must be the one to close it.
std::optional<EmbeddedFlowEngine::SocketSession> EmbeddedFlowEngine::activate_tcp_socket(session::Session session,
                                                                                      int socket_fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // Asks for the address family that assign() needs, and does so before a session is registered,
  // so a bad descriptor leaves no table entry.
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(socket_fd);
    return std::nullopt;
  }
  auto opened = open_session();
  if (!opened) {
    ::close(socket_fd);
    return std::nullopt;
  }
  auto& [id, active] = *opened;
  auto strand = asio::make_strand(executor_);
  asio::ip::tcp::socket socket(strand);
  proxy::ErrorCode ec;
  socket.assign(local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), socket_fd, ec);
  if (ec) {
    ::close(socket_fd);
    // The entry is already in the table but no relay will run to mark its end; without this,
    // shutdown() would wait for it forever.
    active.done->set();  // swept from the table by the next session
    return std::nullopt;
  }
  auto stream = std::make_unique<proxy::SocketStream>(std::move(socket));
  // The same strand the socket was built on, so its completions and the relay do not overlap.
  asio::co_spawn(strand,
                 flow_relay_tcp(std::move(session), std::move(stream), components_.resolver, components_.dispatcher,
                                active.token, active.done),
                 asio::detached);
  return SocketSession{id, active.done};
}

std::optional<std::uint64_t> EmbeddedFlowEngine::activate_udp(session::Session session, UdpHostEnds& host) {
  auto opened = open_session();
  if (!opened) return std::nullopt;
  auto& [id, active] = *opened;
  host.to_engine = std::make_shared<DatagramPipe>(executor_, limits_.queue_depth);
  host.from_engine = std::make_shared<DatagramPipe>(executor_, limits_.queue_depth);
  auto datagrams = std::make_shared<AppleFlowDatagramSession>(host.to_engine, host.from_engine,
                                                              limits_.max_udp_payload_size, session.source);
  // Copied now, because the session is moved into the relay below.
  datagrams->source_app = session.source_app;
  datagrams->packet_mark = session.packet_mark;
  auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.udp_session_idle_timeout);
  asio::co_spawn(asio::make_strand(executor_),
                 flow_relay_udp(std::move(session), std::move(datagrams), components_.resolver, components_.dispatcher, idle,
                                active.token, active.done),
                 asio::detached);
  return id;
}

// The entry leaves the table before the wait, so a second call for the same id returns false at
// once, even while the first still waits.
asio::awaitable<bool> EmbeddedFlowEngine::close_session(std::uint64_t session_id) {
  ActiveSession active;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) co_return false;
    active = std::move(it->second);
    sessions_.erase(it);
  }
  // The mutex is released by now; holding it across the wait would block other threads that open
  // or close sessions.
  active.token.cancel();
  co_await active.done->wait();
  co_return true;
}

asio::awaitable<void> EmbeddedFlowEngine::shutdown() {
  std::map<std::uint64_t, ActiveSession> taken;
  {
    std::lock_guard lock(sessions_mutex_);
    shutting_down_.store(true, std::memory_order_release);
    root_.cancel();
    taken.swap(sessions_);
  }
  // Cancelling them all before the first wait lets the relays wind down together, so the wait
  // lasts about as long as the slowest one and not the sum.
  for (auto& [id, active] : taken) active.token.cancel();
  for (auto& [id, active] : taken) co_await active.done->wait();
  // No services were started; the components stay allocated for control
  // calls still running on other host threads and go with the engine.
  if (components_.dispatcher) co_await components_.dispatcher->shutdown();
  if (components_.cache) (void)components_.cache->flush();
  components_.token.cancel();
}

asio::awaitable<EmbeddedFlowEngine::ResetOutcome> EmbeddedFlowEngine::reset_network_state(
    std::uint32_t interface_index) {
  // exchange() returns the old value: the first caller gets false and goes on, one that arrives
  // before the flag is cleared gets true and is refused.
  if (reset_busy_.exchange(true)) co_return ResetOutcome::InFlight;
  std::optional<std::uint32_t> index;
  if (interface_index != 0) index = interface_index;
  reset::NetworkReset reset(components_.statistics, components_.resolver);
  auto result = co_await reset.reset(index, root_);
  reset_busy_.store(false);
  if (result) co_return ResetOutcome::Done;
  const std::string text = result.error().display();
  // The outcome is read from the error's text, so rewording either message where it is produced
  // would turn that outcome into Failed.
  if (text.find("deadline exceeded") != std::string::npos) co_return ResetOutcome::DeadlineExceeded;
  if (text.find("engine stopped") != std::string::npos) co_return ResetOutcome::Stopped;
  log::debug(kTarget, "network reset failed: {}", text);
  co_return ResetOutcome::Failed;
}

}  // namespace skarn::app::embedded_flow
