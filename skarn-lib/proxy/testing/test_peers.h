#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skarn-lib/common/testing/child_process.h"
#include "skarn-lib/common/testing/free_port.h"
#include "skarn-lib/common/testing/wait_for_tcp.h"
#include "skarn-lib/common/tls/test_certs.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "skarn-lib/proxy/inbound/session_sink.h"
#include "skarn-lib/proxy/inbound/inbound_handler.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/proxy/outbound_handler.h"

// Test and benchmark support for the local proxy listeners: real peer
// programs as children, free ports, and a stand-in for the dispatcher that
// connects every session through one outbound handler (or directly).
namespace skarn::proxy::testing {

using skarn::testing::ChildProcess;
using skarn::testing::find_program;
using skarn::testing::free_port;
using skarn::testing::run_program;
using skarn::testing::RunResult;
using skarn::testing::wait_for_tcp;

// `text` with every `from` replaced by `to` (config templates of the peers).
std::string replace_all(std::string text, const std::string& from, const std::string& to);

// A scratch directory removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// nginx serving `root` (index.html holds "hello from nginx\n") on a free port.
// /echo answers "method=<method> host=<host>\n"; /cookies sends the request's
// cookies a and b back as two Set-Cookie headers (heads up to 128 KiB pass).
// `extra` is added inside the http block (further servers), with every
// "{dir}" replaced by nginx's scratch directory.
struct Nginx {
  TempDir dir;
  std::uint16_t port = 0;
  ChildProcess process;
  static std::optional<Nginx> start(const std::string& extra = {});
};

// An nginx server block (for Nginx::start) on `port` that ends TLS with the
// given PEM files and passes WebSocket upgrades on `path` to
// 127.0.0.1:`backend_port`.
std::string websocket_tls_front(std::uint16_t port, const std::string& cert_file, const std::string& key_file,
                                const std::string& path, std::uint16_t backend_port);

// dnsmasq answering "<name> A 10.1.2.3" for every name under "skarn.test",
// or, given "/domain/address" entries, those answers instead.
struct Dnsmasq {
  std::uint16_t port = 0;
  ChildProcess process;
  static std::optional<Dnsmasq> start(std::vector<std::string> addresses = {"/skarn.test/10.1.2.3"});
};

// Name lookups through the system resolver (loopback names, /etc/hosts).
class SystemResolver final : public dns::DnsResolver {
 public:
  static dns::DnsResolverPtr shared();
  asio::awaitable<Result<std::optional<asio::ip::address>>> resolve(std::string host, bool enhanced) override;
  asio::awaitable<Result<std::optional<asio::ip::address_v4>>> resolve_v4(std::string host, bool enhanced) override;
  asio::awaitable<Result<std::optional<asio::ip::address_v6>>> resolve_v6(std::string host, bool enhanced) override;
};

// The dispatcher stand-in: each TCP session is connected through `outbound`
// (null: a direct connection) and relayed both ways with 64 KiB buffers;
// each UDP session sends every packet on through one datagram socket of the
// outbound (or a plain UDP socket) and returns the answers. Every session
// it saw is kept.
class RelaySink final : public inbound::SessionSink {
 public:
  explicit RelaySink(proxy::AnyOutboundHandler outbound = nullptr) : outbound_(std::move(outbound)) {}

  asio::awaitable<void> dispatch_stream(session::Session session, proxy::ProxyStreamPtr stream) override;
  asio::awaitable<void> dispatch_datagram(session::Session session, proxy::inbound::InboundDatagramPtr datagram) override;

  std::vector<session::Session> sessions() const;
  // The thread each session was dispatched on, in the same order.
  std::vector<std::thread::id> dispatch_threads() const;
  // UDP sessions whose dispatch has returned.
  int finished_datagram_sessions() const { return finished_datagrams_.load(); }

 private:
  void record(const session::Session& s);
  proxy::AnyOutboundHandler outbound_;
  mutable std::mutex mutex_;
  std::vector<session::Session> sessions_;
  std::vector<std::thread::id> threads_;
  std::atomic<int> finished_datagrams_{0};
};

// A blocking client on 127.0.0.1:port: sends `bytes` (then half-closes
// when `shut_write`), reads until the server closes or `wait_ms` passes.
struct RawReply {
  std::string bytes;
  bool closed = false;
};
RawReply raw_exchange(std::uint16_t port, const std::string& bytes, int wait_ms = 400, bool shut_write = false);

// An io_context running on a thread of its own, with the given listen
// operations started on it; stopped and joined on destruction.
class EngineThread {
 public:
  EngineThread();
  ~EngineThread();
  boost::asio::io_context& context() { return ioc_; }
  // Starts `handler`'s TCP and UDP listen operations (kept alive meanwhile);
  // their results are stored for listen_results().
  void serve(std::shared_ptr<inbound::InboundHandler> handler);
  std::vector<std::string> listen_results() const;

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::shared_ptr<inbound::InboundHandler>> handlers_;
  mutable std::mutex mutex_;
  std::vector<std::string> results_;
  std::thread thread_;
};

// Both directions copied until each has ended (each end shut down after).
asio::awaitable<void> relay_both_ways(proxy::ProxyStream& a, proxy::ProxyStream& b, std::size_t buffer_size);

// Blocking helpers for benchmarks and peers that speak with plain socket
// calls. recv_exact and send_all: false when the peer ends or fails first
// (send_all never raises SIGPIPE). socks5_connect: a SOCKS5 CONNECT (no
// authentication) through the proxy at 127.0.0.1:proxy to 127.0.0.1:dest;
// the connected descriptor, or -1.
bool recv_exact(int fd, void* out, std::size_t n);
bool send_all(int fd, const void* data, std::size_t n);
int socks5_connect(std::uint16_t proxy, std::uint16_t dest);

// A test CA made once per program and installed as the program's system
// trust store (SSL_CERT_FILE), for layers that verify against the system
// store only. Call it before the first handshake builds that store.
const tls::testing::TestCert& system_trusted_test_ca();

}  // namespace skarn::proxy::testing
