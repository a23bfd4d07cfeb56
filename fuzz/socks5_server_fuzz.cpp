// The SOCKS5 server over a real socket: the greeting, the user name and
// password sub-negotiation, the request and its address, up to the session
// handed on (CONNECT) or the association opened (UDP ASSOCIATE).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/client_side.h"
#include "fuzz/fuzz_log.h"
#include "fuzz/one_user.h"
#include "fuzz/socket_pair.h"
#include "skarn-lib/proxy/inbound/session_sink.h"
#include "skarn-lib/proxy/inbound/inbound_record.h"
#include "skarn-lib/proxy/socks/socks5_inbound.h"

namespace asio = boost::asio;
namespace inbound = skarn::proxy::inbound;

namespace {

// Takes each session and reads it to its end.
class DrainingSink final : public inbound::SessionSink {
 public:
  asio::awaitable<void> dispatch_stream(skarn::session::Session, skarn::proxy::ProxyStreamPtr stream) override {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      auto read = co_await stream->read_some(asio::buffer(buffer));
      if (!read.ok()) break;
    }
  }
  asio::awaitable<void> dispatch_datagram(skarn::session::Session,
                                          skarn::proxy::inbound::InboundDatagramPtr datagram) override {
    for (;;) {
      auto packet = co_await datagram->recv();
      if (!packet) break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  if (size == 0) return 0;
  static const inbound::SessionSinkPtr sink = std::make_shared<DrainingSink>();
  static const inbound::AuthenticatorPtr user = std::make_shared<skarn::fuzz::OneUser>();
  // The first byte: whether the server asks for a user.
  const inbound::AuthenticatorPtr authenticator = (data[0] & 1) ? user : nullptr;

  asio::io_context io;
  auto [client, server] = skarn::fuzz::tcp_socket_pair(io);
  const skarn::session::SocketAddr peer(client.local_endpoint());
  asio::co_spawn(io, skarn::fuzz::play_client(std::move(client), std::vector<uint8_t>(data + 1, data + size)),
                 asio::detached);
  auto stream = std::make_unique<skarn::proxy::SocketStream>(std::move(server));
  asio::co_spawn(io,
                 skarn::proxy::socks::handle_socks5_stream(
                     std::move(stream), inbound::session_skeleton(skarn::session::Type::Socks5, peer, std::nullopt),
                     sink, authenticator),
                 asio::detached);
  io.run();
  return 0;
}
