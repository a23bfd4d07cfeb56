// A SOCKS5 server's replies to the client handshake (method choice, the
// credentials' answer, the request's reply with its bound address), and the
// address wire form read from a stream.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/proxy/socks/memory_stream.h"
#include "skarn-lib/proxy/socks/socks5_client.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace socks = skarn::proxy::socks;

namespace {

// A plain function rather than a coroutine lambda: g++ 12 emits the
// latter's symbols twice at -O3.
boost::asio::awaitable<void> run(uint8_t mode, std::vector<uint8_t> replies) {
  socks::testing::MemoryStream stream(replies);
  std::optional<std::string> user, password;
  if (mode & 1) {
    user = "user";
    password = "secret";
  }
  auto destination = skarn::session::SocksAddr::from_str("example.org:443").value();
  (void)co_await socks::socks5_client_handshake(
      stream, destination, (mode & 2) ? socks::kCmdUdpAssociate : socks::kCmdConnect, user, password);
  socks::testing::MemoryStream addr_stream(std::move(replies));
  (void)co_await socks::read_socks_addr(addr_stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  if (size == 0) return 0;
  // The first byte picks the request: credentials or not, CONNECT or UDP.
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run(data[0], std::vector<uint8_t>(data + 1, data + size)),
                        boost::asio::detached);
  io.run();
  return 0;
}
