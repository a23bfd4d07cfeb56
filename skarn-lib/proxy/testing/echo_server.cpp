/*
 * Provides a loopback TCP echo server and a small DNS client for proxy tests. The echo side runs
 * as detached coroutines on the caller's io_context, one accepting and one for each connection.
 * The DNS side builds a query, sends it through a datagram session and checks the sender and
 * content of the reply.
 */
#include "skarn-lib/proxy/testing/echo_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <memory>

#include "skarn-lib/common/runtime/sync_wait.h"

namespace skarn::proxy::testing {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

asio::awaitable<void> echo(ip::tcp::socket socket) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // The whole chunk is written before the next read, so bytes keep their order and a slow reader
    // holds the sender back.
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Tells the peer that no more data comes; an error here is ignored since the connection may
  // already be gone.
  socket.shutdown(ip::tcp::socket::shutdown_send, ignored);
}

// The coroutine's own shared pointer keeps the acceptor alive after start_tcp_echo returns. The
// first accept error ends the loop.
asio::awaitable<void> accept_loop(std::shared_ptr<ip::tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), echo(std::move(socket)), asio::detached);
  }
}

}  // namespace

// Port 0 lets the system choose. The acceptor already listens on return, so a client may connect
// at once, but echoing needs the io_context to run.
std::uint16_t start_tcp_echo(asio::io_context& ioc) {
  auto acceptor = std::make_shared<ip::tcp::acceptor>(ioc, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const auto port = acceptor->local_endpoint().port();
  asio::co_spawn(ioc, accept_loop(acceptor), asio::detached);
  return port;
}

std::vector<std::uint8_t> dns_query(const std::string& name) {
  std::vector<std::uint8_t> q{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::size_t start = 0;
  // Writes each label after its length: "a.bc" gives 1 'a' 2 'b' 'c'. The last label ends at the
  // name's size, which moves start past it and ends the loop.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  return q;
}

bool dns_answer_has(const std::vector<std::uint8_t>& answer, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                    std::uint8_t d) {
  const std::uint8_t needle[] = {0x00, 0x04, a, b, c, d};
  return answer.size() > 12 && answer[0] == 0x12 && answer[1] == 0x34 &&
         std::search(answer.begin(), answer.end(), std::begin(needle), std::end(needle)) != answer.end();
}

// Returns an empty string on success, otherwise a text naming the step that failed. The server
// must answer with 10.1.2.3.
std::string dns_round_trip(boost::asio::io_context& ioc, ProxyDatagram& datagram, const session::SocketAddr& server,
                           const std::string& name) {
  const auto query = dns_query(name);
  const session::SocksAddr to(server);
  auto sent = runtime::sync_wait(ioc, datagram.send_to(boost::asio::buffer(query), to));
  if (!sent.ok()) return "send: " + sent.ec.message();
  std::vector<std::uint8_t> answer(1500);
  session::SocksAddr from;
  auto got = runtime::sync_wait(ioc, datagram.recv_from(boost::asio::buffer(answer), from));
  if (!got.ok()) return "receive: " + got.ec.message();
  // Cuts off the unused part of the buffer, so the check sees only received bytes.
  answer.resize(got.n);
  if (from.to_string() != to.to_string()) return "answer from " + from.to_string();
  if (!dns_answer_has(answer, 10, 1, 2, 3)) return "no 10.1.2.3 in the answer for " + name;
  return {};
}

}  // namespace skarn::proxy::testing
