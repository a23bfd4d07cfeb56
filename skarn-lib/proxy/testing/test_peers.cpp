/*
 * Supplies the peers and helpers that proxy tests talk to: nginx and dnsmasq child processes, a
 * sink that records sessions and relays them onward, a thread that runs listeners, and blocking
 * socket clients. Traffic accepted by a listener reaches the sink, which dials through its
 * outbound if it has one and directly otherwise, then copies both ways until both directions end.
 * The sink and the engine thread guard their records with a mutex, because tests read them from
 * another thread. The child-process peers are handed out only once their port accepts TCP.
 */
#include "skarn-lib/proxy/testing/test_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "skarn-lib/proxy/socket_datagram.h"
#include "skarn-lib/proxy/socket_stream.h"
#include "skarn-lib/proxy/testing/plain_dial_connector.h"

namespace skarn::proxy::testing {

namespace ip = boost::asio::ip;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

// Collects whatever arrives until the peer closes or `wait_ms` runs out. That time covers the
// whole reply: with 500 ms and a first chunk after 200, the next poll waits at most 300. `closed`
// is also set when the connection is refused, and stays false on a timeout.
RawReply raw_exchange(std::uint16_t port, const std::string& bytes, int wait_ms, bool shut_write) {
  RawReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    reply.closed = true;
    return reply;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process.
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (shut_write) ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from reaching poll, which would take it as waiting forever.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      reply.closed = true;
      break;
    }
    reply.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

TempDir::TempDir() {
  std::random_device rd;
  // The random number and the process id keep test programs that run side by side out of each
  // other's directories.
  path_ = fs::temp_directory_path() / ("skarn-localproxy-" + std::to_string(rd()) + std::to_string(::getpid()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // With an error code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  fs::create_directories((path_ / name).parent_path());
  std::ofstream(path_ / name, std::ios::binary) << content;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so `to` may contain `from`: "aaa" with "a"
  // replaced by "aa" gives six letters, not an endless loop. `from` must not be empty, since that
  // matches at every position.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string websocket_tls_front(std::uint16_t port, const std::string& cert_file, const std::string& key_file,
                                const std::string& path, std::uint16_t backend_port) {
  // A server block for the `extra` of Nginx::start, where "{dir}" in the file names is filled in.
  // nginx does not pass Upgrade and Connection on by itself, so both are set here, with HTTP/1.1
  // towards the backend, or the WebSocket handshake would fail.
  return " server { listen 127.0.0.1:" + std::to_string(port) + " ssl; ssl_certificate " + cert_file +
         "; ssl_certificate_key " + key_file + ";\n  location " + path + " { proxy_pass http://127.0.0.1:" +
         std::to_string(backend_port) +
         "; proxy_http_version 1.1;\n   proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection "
         "\"upgrade\"; } }\n";
}

std::optional<Nginx> Nginx::start(const std::string& extra) {
  auto program = find_program("nginx");
  if (!program) return std::nullopt;
  std::optional<Nginx> n(std::in_place);
  n->port = free_port();
  const std::string d = n->dir.path().string();
  n->dir.write("www/index.html", "hello from nginx\n");
  // Written only so that tmp exists; nginx creates the directories below it but not their parent.
  n->dir.write("tmp/.keep", "");
  // nginx stays in the foreground without a master, so the child process is the server itself. All
  // its files lie under the temporary directory, and `extra` lands inside the http block, just
  // before its closing brace.
  n->dir.write("nginx.conf",
               "daemon off; master_process off; worker_processes 1;\n"
               "pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n"
               "events { worker_connections 1024; }\n"
               "http { access_log off;\n"
               " client_body_temp_path " + d + "/tmp/body; proxy_temp_path " + d + "/tmp/proxy;\n"
               " fastcgi_temp_path " + d + "/tmp/fcgi; uwsgi_temp_path " + d + "/tmp/uwsgi; scgi_temp_path " + d + "/tmp/scgi;\n"
               " server { listen 127.0.0.1:" + std::to_string(n->port) + "; root " + d + "/www;\n"
               "  large_client_header_buffers 4 128k;\n"
               "  location /echo { client_max_body_size 16m; return 200 \"method=$request_method host=$host\\n\"; }\n"
               "  location /cookies { add_header Set-Cookie \"a=$cookie_a\"; add_header Set-Cookie \"b=$cookie_b\";\n"
               "   return 200 \"cookies\\n\"; } }\n" +
                   replace_all(extra, "{dir}", d) + "}\n");
  n->process = ChildProcess({*program, "-p", d, "-c", d + "/nginx.conf"});
  if (!wait_for_tcp(n->port)) return std::nullopt;
  return n;
}

std::optional<Dnsmasq> Dnsmasq::start(std::vector<std::string> addresses) {
  auto program = find_program("dnsmasq");
  if (!program) return std::nullopt;
  std::optional<Dnsmasq> d(std::in_place);
  d->port = free_port();
  // The empty configuration file, --no-resolv and --no-hosts keep this machine's own DNS settings
  // out of the answers. The entries of `addresses` use dnsmasq's own form, such as
  // /example.test/10.1.2.3.
  std::vector<std::string> argv{*program, "--no-daemon", "--port=" + std::to_string(d->port),
                                "--listen-address=127.0.0.1", "--bind-interfaces", "-C", "/dev/null", "--no-resolv",
                                "--no-hosts", "--pid-file", "--user="};
  for (auto& a : addresses) argv.push_back("--address=" + a);
  d->process = ChildProcess(std::move(argv));
  // dnsmasq binds its UDP and TCP sockets together: once TCP accepts, UDP
  // queries are answered too (a fixed pause was too short on a loaded machine).
  if (!wait_for_tcp(d->port)) return std::nullopt;
  return d;
}

asio::awaitable<void> relay_both_ways(proxy::ProxyStream& a, proxy::ProxyStream& b, std::size_t buffer_size) {
  auto copy = [buffer_size](proxy::ProxyStream& from, proxy::ProxyStream& to) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(buffer_size);
    for (;;) {
      auto r = co_await from.read_some(asio::buffer(buf));
      if (!r.ok()) break;
      auto w = co_await proxy::write_all(to, asio::buffer(buf.data(), r.n));
      if (!w.ok()) break;
    }
    // Passes the end of one direction on as a half-close, so a client that has finished sending
    // can still receive its answer. The && below waits for both copies.
    co_await to.shutdown();
  };
  co_await (copy(a, b) && copy(b, a));
}

dns::DnsResolverPtr SystemResolver::shared() {
  static const dns::DnsResolverPtr instance = std::make_shared<SystemResolver>();
  return instance;
}

asio::awaitable<Result<std::optional<asio::ip::address>>> SystemResolver::resolve(std::string host, bool) {
  ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
  // A failed lookup is an empty answer and not an error; resolve_host turns it into its "no
  // address" error.
  if (ec || results.empty()) co_return std::optional<asio::ip::address>{};
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) co_return std::optional<asio::ip::address>(r.endpoint().address());
  co_return std::optional<asio::ip::address>(results.begin()->endpoint().address());
}

asio::awaitable<Result<std::optional<asio::ip::address_v4>>> SystemResolver::resolve_v4(std::string host, bool e) {
  auto r = co_await resolve(std::move(host), e);
  if (!r.ok() || !r->has_value() || !(*r)->is_v4()) co_return std::optional<asio::ip::address_v4>{};
  co_return std::optional<asio::ip::address_v4>((*r)->to_v4());
}

asio::awaitable<Result<std::optional<asio::ip::address_v6>>> SystemResolver::resolve_v6(std::string, bool) {
  co_return std::optional<asio::ip::address_v6>{};
}

void RelaySink::record(const session::Session& s) {
  // Both lists grow under one lock, so the same index in each belongs to the same dispatch.
  std::lock_guard lock(mutex_);
  sessions_.push_back(s);
  threads_.push_back(std::this_thread::get_id());
}

std::vector<std::thread::id> RelaySink::dispatch_threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::vector<session::Session> RelaySink::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

asio::awaitable<void> RelaySink::dispatch_stream(session::Session session, proxy::ProxyStreamPtr stream) {
  // Recorded before dialing, so a session whose connection fails is still seen by the test.
  record(session);
  proxy::ProxyStreamPtr upstream;
  if (outbound_) {
    auto resolver = SystemResolver::shared();
    auto c = co_await outbound_->connect_stream(session, std::move(resolver));
    if (!c.ok()) co_return;
    upstream = std::move(c).value();
  } else {
    auto connector = PlainDialConnector::shared();
    std::string host = session.destination.host();
    auto resolver = SystemResolver::shared();
    auto c = co_await connector->connect_stream(std::move(resolver), std::move(host), session.destination.port(),
                                                std::nullopt);
    if (!c.ok()) co_return;
    upstream = std::move(c).value();
  }
  co_await relay_both_ways(*stream, *upstream, 64 * 1024);
}

asio::awaitable<void> RelaySink::dispatch_datagram(session::Session session, proxy::inbound::InboundDatagramPtr datagram) {
  record(session);
  proxy::ProxyDatagramPtr out;
  if (outbound_) {
    auto resolver = SystemResolver::shared();
    auto c = co_await outbound_->connect_datagram(session, std::move(resolver));
    if (!c.ok()) co_return;
    out = std::move(c).value();
  } else {
    ip::udp::socket s(co_await asio::this_coro::executor, ip::udp::endpoint(ip::udp::v4(), 0));
    out = std::make_unique<proxy::SocketDatagram>(std::move(s));
  }
  // Answers go to the client that sent last.
  auto client = std::make_shared<std::optional<session::SocksAddr>>();
  auto upward = [&]() -> asio::awaitable<void> {
    while (auto packet = co_await datagram->recv()) {
      *client = packet->src_addr;
      co_await out->send_to(asio::buffer(packet->data), packet->dst_addr);
    }
    // The client side has ended. Without this the other half would stay in recv_from and the &&
    // below would never complete.
    out->cancel();
  };
  auto downward = [&]() -> asio::awaitable<void> {
    // Large enough for any UDP datagram, so answers are not cut off.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      session::SocksAddr from;
      auto r = co_await out->recv_from(asio::buffer(buf), from);
      if (!r.ok()) break;
      // An answer that comes before any client packet has nowhere to go and is dropped.
      if (!*client) continue;
      session::UdpPacket reply;
      reply.data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      reply.src_addr = from;
      reply.dst_addr = **client;
      co_await datagram->send(std::move(reply));
    }
  };
  co_await (upward() && downward());
  // Counts only relays that ran to their end; a failed connect has returned earlier.
  ++finished_datagrams_;
}

// The work guard has to exist before the thread calls run(), which would otherwise return for lack
// of work.
EngineThread::EngineThread() : work_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}

EngineThread::~EngineThread() {
  work_.reset();
  // Ends run() even with listeners still pending; the join then makes sure that no handler is
  // running when the members are destroyed.
  ioc_.stop();
  thread_.join();
}

namespace {

asio::awaitable<void> run_listen(std::shared_ptr<inbound::InboundHandler> handler, bool tcp, std::mutex* mutex,
                                 std::vector<std::string>* results) {
  // One co_await per statement: g++ 12 frees the result of a conditional
  // between two co_awaits twice.
  Result<void> r;
  if (tcp) {
    auto listened = co_await handler->listen_tcp();
    r = std::move(listened);
  } else {
    auto listened = co_await handler->listen_udp();
    r = std::move(listened);
  }
  // Locked only after the last co_await, so the mutex is never held across a suspension. The entry
  // reads "tcp: ok" or carries the error text after the prefix.
  std::lock_guard lock(*mutex);
  results->push_back(std::string(tcp ? "tcp: " : "udp: ") + (r.ok() ? "ok" : r.error().display()));
}

}  // namespace

void EngineThread::serve(std::shared_ptr<inbound::InboundHandler> handler) {
  // Keeps the handler alive as long as the engine. This list is not under the mutex, so serve must
  // not be called from two threads at once.
  handlers_.push_back(handler);
  if (handler->handle_tcp()) asio::co_spawn(ioc_, run_listen(handler, true, &mutex_, &results_), asio::detached);
  if (handler->handle_udp()) asio::co_spawn(ioc_, run_listen(handler, false, &mutex_, &results_), asio::detached);
}

std::vector<std::string> EngineThread::listen_results() const {
  std::lock_guard lock(mutex_);
  return results_;
}

bool recv_exact(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  // recv may return fewer bytes than asked for, so it is repeated for the rest. On false, part of
  // the buffer may already be filled.
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool send_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  // A short send continues where it stopped; zero bytes succeed at once.
  while (n > 0) {
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// A SOCKS5 CONNECT to 127.0.0.1:dest through the proxy on `proxy`.
int socks5_connect(std::uint16_t proxy, std::uint16_t dest) {
  // Returns a connected socket that the caller must close, or -1 if any step fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Greeting and request in turn: microsocks reads them one at a time.
  const unsigned char greeting[] = {0x05, 0x01, 0x00};
  // The port goes high byte first: 8080 becomes 0x1F, 0x90.
  const unsigned char req[] = {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, static_cast<unsigned char>(dest >> 8),
                               static_cast<unsigned char>(dest & 0xFF)};
  // Ten bytes is the length of a reply that carries an IPv4 address; its second byte is the
  // status, zero for success.
  unsigned char reply[10];
  if (::send(fd, greeting, sizeof greeting, 0) != sizeof greeting || !recv_exact(fd, reply, 2) ||
      ::send(fd, req, sizeof req, 0) != sizeof req || !recv_exact(fd, reply, sizeof reply) || reply[1] != 0x00) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const tls::testing::TestCert& system_trusted_test_ca() {
  static const tls::testing::TestCert ca = [] {
    auto made = tls::testing::make_cert("Skarn Test CA", nullptr, -60, 3600, true);
    // Static so that the file stays in place until the process exits.
    static TempDir dir;
    dir.write("ca.pem", made.cert_pem);
    // OpenSSL reads this variable when a context loads its default verify paths, so the first call
    // must come before that. It changes the environment of the whole process and is best made
    // before other threads start.
    setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
    return made;
  }();
  return ca;
}

}  // namespace skarn::proxy::testing
