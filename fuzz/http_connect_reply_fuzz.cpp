// An HTTP proxy's reply to the CONNECT request of the "http" outbound: the
// header read byte by byte up to its end or its bound, then the status line.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/proxy/http/http_outbound.h"
#include "skarn-lib/proxy/socks/memory_stream.h"

namespace http = skarn::proxy::http;

namespace {

boost::asio::awaitable<void> run(std::vector<uint8_t> reply) {
  skarn::proxy::socks::testing::MemoryStream stream(std::move(reply));
  static const std::string request =
      http::connect_request(skarn::session::SocksAddr::from_str("example.org:443").value(), "user", "secret")
          .value();
  (void)co_await http::http_connect_handshake(stream, request, std::chrono::seconds(10));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run(std::vector<uint8_t>(data, data + size)), boost::asio::detached);
  io.run();
  return 0;
}
