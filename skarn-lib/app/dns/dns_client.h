#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "skarn-lib/app/dns/dns_transport.h"
#include "skarn-lib/app/dns/rule_dispatch.h"
#include "skarn-lib/app/dns/upstream_backoff.h"
#include "skarn-lib/app/dns/upstream_client.h"
#include "skarn-lib/config/internal/ip_net.h"
#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::dns {

// The networks queries are asked on behalf of (EDNS client subnet).
struct ClientSubnetSetting {
  std::optional<config::IpNet> ipv4;
  std::optional<config::IpNet> ipv6;
};

// How a DnsClient reaches its server; all of it fixed at construction.
struct DnsClientOptions {
  NetKind net = NetKind::Udp;
  asio::ip::udp::endpoint server;  // the resolved address and the port
  // The host as configured: an address or a domain name.
  std::variant<asio::ip::address, std::string> host;
  // DoT, DoH and DoH3: the name the certificate must carry ("[v6]" for IPv6).
  std::string server_name;
  std::optional<session::OutboundInterface> iface;
  std::optional<uint32_t> mark;
  proxy::AnyOutboundHandler proxy;  // the nameserver's outbound
  RuleDispatchPtr rule_dispatch;    // only when the nameserver names no proxy
  std::optional<ClientSubnetSetting> ecs;
  // Default: the engine's roots. A DoH server given by the address it is
  // reached at is accepted without that address in its certificate.
  std::shared_ptr<const tls::TlsClientConfig> tls;
};

// An upstream nameserver over UDP, TCP, DoT, DoH or DoH3. Connects on the first
// query, keeps the connection for later ones, and connects again when it
// has died or a reset dropped it; a reset makes queries that started before
// it fail instead of using a connection of the old network. A server that
// cannot be reached backs off (UpstreamBackoff): while it rests its queries
// fail at once, while one query tries it again the others wait for that try
// (each at most its own kRequestTimeout), and one line in the log says so.
// A server that only answers late keeps every query waiting for its answer.
class DnsClient final : public UpstreamClient, public std::enable_shared_from_this<DnsClient> {
 public:
  static constexpr int kRebuildAttempts = 4;
  static constexpr std::chrono::milliseconds kRebuildDelay{200};

  explicit DnsClient(DnsClientOptions options);
  // Closes the live connection; its task ends on its own.
  ~DnsClient() override;
  static std::shared_ptr<DnsClient> create(DnsClientOptions options);

  std::string debug_string() const override;
  std::string id() const override;
  asio::awaitable<Result<wire::Message>> exchange(wire::Message query) override;
  asio::awaitable<void> reset() override;

  const DnsClientOptions& options() const { return options_; }

  // Adds the client-subnet option for `setting` unless the message already
  // carries one; creates the EDNS record when missing.
  static void add_client_subnet(wire::Message& query, const ClientSubnetSetting& setting);

 private:
  // `attempts`: kRebuildAttempts, or one while the server backs off (each
  // rest ends in one try; its failure is a debug line, the rest says the rest).
  asio::awaitable<Result<void>> rebuild(uint64_t generation, int attempts);
  // Rebuilds, or waits for the rebuild another query of the same
  // generation already runs and takes its outcome.
  asio::awaitable<Result<void>> rebuild_once(uint64_t generation, int attempts);
  // The query after the back-off admitted it: connect when needed, send.
  // `connect_failed` tells a failure to connect from one of the query.
  asio::awaitable<Result<wire::Message>> connect_and_send(wire::Message& query, bool& connect_failed);
  // The back-off's admission of a query; a query that has to wait for a
  // probe waits until `deadline` at most (then none).
  asio::awaitable<std::optional<UpstreamBackoff::Admission>> admit(UpstreamBackoff::Clock::time_point deadline);
  // Has the queries waiting for a probe look again.
  void wake_waiters();
  // Books the outcome of a query, asked at `asked`, that tried the server
  // (`probe`: as the one query that tried it in doubt).
  void note_outcome(const Result<wire::Message>& answer, bool connect_failed, UpstreamBackoff::Clock::time_point asked,
                    bool probe);
  // Steps 3 to 6 of a query: the live transport of `generation`, the
  // query's subnet and id, the request.
  asio::awaitable<Result<wire::Message>> send(wire::Message& query, uint64_t generation);
  asio::awaitable<Result<DnsTransportPtr>> connect_once() const;
  bool alive() const { return transport_ && transport_->alive(); }

  DnsClientOptions options_;
  // The connection state; touched only on the engine loop and never across
  // an await, so no lock is needed around it.
  uint64_t generation_ = 0;
  DnsTransportPtr transport_;
  struct RebuildFlight;
  std::shared_ptr<RebuildFlight> flight_;
  // It also knows when the server last answered: a query's time-out counts
  // against the server only when nothing came back while that query waited.
  UpstreamBackoff backoff_;
  // The timers of the queries waiting for a probe to end.
  std::vector<asio::steady_timer*> waiters_;
};

// "UDP", "TCP", ... and the host in the text form ids use.
std::string host_text(const std::variant<asio::ip::address, std::string>& host);

}  // namespace skarn::dns
