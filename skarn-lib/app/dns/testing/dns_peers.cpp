#include "skarn-lib/app/dns/testing/dns_peers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "skarn-lib/common/tls/test_certs.h"

namespace skarn::dns::testing {

namespace asio = boost::asio;
using proxy::testing::find_program;
using proxy::testing::free_port;
using proxy::testing::wait_for_tcp;

// Certificates, ports and config must all be in place before the process starts, since unbound
// reads them at startup.
std::optional<Unbound> Unbound::start() {
  auto program = find_program("unbound");
  if (!program) return std::nullopt;
  std::optional<Unbound> u(std::in_place);
  auto ca = tls::testing::make_cert("Skarn Test DNS CA", nullptr, -60, 86400, true);
  auto leaf = tls::testing::make_cert("dns.skarn.test", &ca, -60, 86400, false);
  // Only the CA's certificate is written, for clients to verify against; its key stays in memory.
  // The server gets the leaf's certificate and key.
  u->dir.write("ca.pem", ca.cert_pem);
  u->dir.write("cert.pem", leaf.cert_pem);
  u->dir.write("key.pem", leaf.key_pem);
  u->ca_file = (u->dir.path() / "ca.pem").string();
  u->dot_port = free_port();
  // One process listens on both ports, so a second port equal to the first is drawn again.
  do u->doh_port = free_port();
  while (u->doh_port == u->dot_port);
  auto d = u->dir.path().string();
  // fmt fills {0} with the DoT port, {1} with the DoH port and {2} with the directory; a literal
  // brace added to this text would have to be doubled. The static local zone answers names under
  // skarn.test from the data given here, without asking other servers.
  u->dir.write("unbound.conf", fmt::format(R"(server:
  interface: 127.0.0.1@{0}
  interface: 127.0.0.1@{1}
  tls-port: {0}
  https-port: {1}
  tls-service-key: "{2}/key.pem"
  tls-service-pem: "{2}/cert.pem"
  http-endpoint: "/dns-query"
  do-daemonize: no
  use-syslog: no
  logfile: ""
  username: ""
  chroot: ""
  directory: "{2}"
  pidfile: ""
  do-ip6: no
  access-control: 127.0.0.0/8 allow
  local-zone: "skarn.test." static
  local-data: "a.skarn.test. 300 IN A 10.9.8.7"
  local-data: "dns.skarn.test. 300 IN A 127.0.0.1"
  num-threads: 1
  verbosity: 0
remote-control:
  control-enable: no
)",
                                                     u->dot_port, u->doh_port, d));
  // -d keeps unbound in the foreground, so the child process started here is the server itself and
  // not a parent that exits.
  u->process = ChildProcess({*program, "-d", "-c", d + "/unbound.conf"});
  if (!wait_for_tcp(u->dot_port) || !wait_for_tcp(u->doh_port)) return std::nullopt;
  return u;
}

std::optional<EcsRecorder> EcsRecorder::start() {
  if (!find_program("python3")) return std::nullopt;
  // Tries the import with the same interpreter that runs the script below, so a missing module
  // gives nullopt at once instead of a wait for a server that cannot start.
  if (proxy::testing::run_program({"/usr/bin/python3", "-c", "import dns.message"}).status != 0)
    return std::nullopt;
  std::optional<EcsRecorder> r(std::in_place);
  r->port = free_port();
  r->dir.write("ecs.py", R"(import socket, sys
import dns.message, dns.rrset, dns.edns
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
open(sys.argv[2], "w").close()
while True:
    data, peer = s.recvfrom(4096)
    q = dns.message.from_wire(data)
    seen = "none"
    for o in q.options:
        if isinstance(o, dns.edns.ECSOption):
            seen = "%s/%d/%d" % (o.address, o.srclen, o.scopelen)
    r = dns.message.make_response(q)
    r.answer.append(dns.rrset.from_text(q.question[0].name, 0, "IN", "TXT", '"%s"' % seen))
    s.sendto(r.to_wire(), peer)
)");
  auto ready = r->dir.path() / "ready";
  r->process = ChildProcess({"/usr/bin/python3", (r->dir.path() / "ecs.py").string(), std::to_string(r->port),
                             ready.string()});
  // UDP has no connection to probe, so the script creates the "ready" file once its socket is
  // bound. 500 rounds of 10 ms wait about 5 seconds at most.
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop also ends when its rounds run out, so the file is checked once more.
  if (!std::filesystem::exists(ready)) return std::nullopt;
  return r;
}

// Presents the certificate and key written by `certificates`, so a client that trusts that
// Unbound's CA file accepts this server too. Those files must still exist when the script loads
// them.
std::optional<Http1Doh> Http1Doh::start(const Unbound& certificates) {
  if (proxy::testing::run_program({"/usr/bin/python3", "-c", "import dns.message"}).status != 0)
    return std::nullopt;
  std::optional<Http1Doh> h(std::in_place);
  h->port = free_port();
  // An HTTPS server that speaks HTTP/1.1 and handles only POST. Its TXT answer repeats the request
  // as seen, for example "POST /dns-query application/dns-message". The Content-Length header lets
  // the client find the end of the body while the connection stays open.
  h->dir.write("doh.py", R"(import ssl, sys, http.server
import dns.message, dns.rrset
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        q = dns.message.from_wire(body)
        r = dns.message.make_response(q)
        seen = "%s %s %s" % (self.command, self.path, self.headers["Content-Type"])
        r.answer.append(dns.rrset.from_text(q.question[0].name, 0, "IN", "TXT", '"%s"' % seen))
        out = r.to_wire()
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
s = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
s.socket = ctx.wrap_socket(s.socket, server_side=True)
s.serve_forever()
)");
  auto certs = certificates.dir.path();
  h->process = ChildProcess({"/usr/bin/python3", (h->dir.path() / "doh.py").string(), std::to_string(h->port),
                             (certs / "cert.pem").string(), (certs / "key.pem").string()});
  if (!wait_for_tcp(h->port)) return std::nullopt;
  return h;
}

std::shared_ptr<TcpResponder> TcpResponder::start(asio::any_io_executor ex, std::uint16_t port) {
  std::shared_ptr<TcpResponder> r(new TcpResponder(ex));
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  r->acceptor_.open(ep.protocol());
  // Lets a given port be bound again while connections from an earlier listener on it are still
  // winding down.
  r->acceptor_.set_option(asio::socket_base::reuse_address(true));
  r->acceptor_.bind(ep);
  r->acceptor_.listen();
  // Read back from the socket because port 0 makes the system choose one.
  r->port_ = r->acceptor_.local_endpoint().port();
  // The lambda's copy of `r` keeps the responder alive while it accepts, even if the test drops
  // its own pointer; close() ends that.
  asio::co_spawn(ex, [r]() { return r->accept_loop(); }, asio::detached);
  return r;
}

void TcpResponder::close() {
  boost::system::error_code ec;
  // Closing makes the waiting accept fail, which ends accept_loop. Connections already accepted
  // are not closed by this.
  acceptor_.close(ec);
}

asio::awaitable<void> TcpResponder::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++connections_;
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    // A peer that is already gone is recorded as "?", so peers_ gets one entry for each accepted
    // connection.
    peers_.push_back(peer_ec ? std::string("?") : peer.address().to_string());
    // Each connection gets its own coroutine, so a slow or silent one does not hold up the next
    // accept.
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

// Handles one query at a time: with delay_ms set, a second query on the same connection is read
// only after the first was answered. Every co_return destroys the socket and so closes the
// connection.
asio::awaitable<void> TcpResponder::serve(asio::ip::tcp::socket socket) {
  std::vector<uint8_t> body;
  int answered = 0;
  for (;;) {
    uint8_t len[2];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    body.resize(std::size_t(len[0]) << 8 | len[1]);
    std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counted before the silent check and before decoding, so queries_ includes requests that get
    // no answer.
    ++queries_;
    if (silent) continue;
    auto query = wire::decode_message(body);
    if (!query.ok()) co_return;
    if (delay_ms > 0) {
      asio::steady_timer t(socket.get_executor(), std::chrono::milliseconds(delay_ms));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto answer = wire::Message::response_to(*query);
    answer.answers.push_back(wire::Record::a(query->questions.at(0).name, 60, asio::ip::make_address_v4("10.0.0.1")));
    auto bytes = wire::encode_message(answer).value();
    std::vector<uint8_t> frame{static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())};
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    // Answers are counted only when close_after is above 0. With close_after = 2 the connection
    // closes right after the second reply is written.
    if (ec || (close_after > 0 && ++answered == close_after)) co_return;
  }
}

std::shared_ptr<UdpResponder> UdpResponder::start(asio::any_io_executor ex, std::uint16_t port) {
  std::shared_ptr<UdpResponder> r(new UdpResponder(ex));
  r->socket_.open(asio::ip::udp::v4());
  r->socket_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // As with TCP, port 0 lets the system choose, and the real number is read back here.
  r->port_ = r->socket_.local_endpoint().port();
  asio::co_spawn(ex, [r]() { return r->receive_loop(); }, asio::detached);
  return r;
}

void UdpResponder::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

asio::awaitable<void> UdpResponder::receive_loop() {
  std::vector<uint8_t> buffer(4096);
  for (;;) {
    asio::ip::udp::endpoint peer;
    auto [ec, n] =
        co_await socket_.async_receive_from(asio::buffer(buffer), peer, asio::as_tuple(asio::use_awaitable));
    // close() shows up as an aborted receive or a closed socket, and both end the loop. Other
    // errors are skipped, so one failed receive does not stop the responder.
    if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
    if (ec) continue;
    ++queries_;
    if (silent) continue;
    // The datagram is copied because the next receive reuses the buffer. Each query has its own
    // coroutine, so delays overlap and a delayed answer does not block later queries. `self` keeps
    // the responder alive until its answer is done.
    asio::co_spawn(
        socket_.get_executor(),
        [self = shared_from_this(), query = std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), peer]() mutable {
          return self->answer(std::move(query), peer);
        },
        asio::detached);
  }
}

asio::awaitable<void> UdpResponder::answer(std::vector<uint8_t> bytes, asio::ip::udp::endpoint peer) {
  auto query = wire::decode_message(bytes);
  // Anything unreadable or without a question is dropped without a reply; the at(0) below relies
  // on this check.
  if (!query.ok() || query->questions.empty()) co_return;
  if (delay_ms > 0) {
    asio::steady_timer t(socket_.get_executor(), std::chrono::milliseconds(delay_ms));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto answer = wire::Message::response_to(*query);
  answer.answers.push_back(wire::Record::a(query->questions.at(0).name, 60, asio::ip::make_address_v4("10.0.0.1")));
  auto reply = wire::encode_message(answer).value();
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(reply), peer, asio::as_tuple(asio::use_awaitable));
  // Counts only replies that were sent. If close() comes during the delay, the send fails and
  // answered_ stays behind queries_.
  if (!ec) ++answered_;
}

}  // namespace skarn::dns::testing
