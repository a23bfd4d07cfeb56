/*
 * Sets up and runs one timed download through a local proxy. nginx_with_download writes the file
 * to serve, serve_mixed_global opens our SOCKS port in front of a given handler, and
 * download_through sends curl through any such port to that file. The byte count must be the same
 * in the first and last step.
 */
#include "skarn-lib/app/inbound/testing/proxy_download_bench.h"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <fstream>
#include <string>

#include "skarn-lib/app/inbound/testing/engine_dispatcher.h"
#include "skarn-lib/proxy/inbound/authenticator.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"

namespace skarn::app::inbound::testing {

std::optional<proxy::testing::Nginx> nginx_with_download(std::uintmax_t bytes) {
  auto nginx = proxy::testing::Nginx::start();
  if (!nginx) return std::nullopt;
  std::ofstream big(nginx->dir.path() / "www" / "big.bin", std::ios::binary);
  std::string block(1 << 20, '\0');
  // Byte 0 is 0 and byte 512 is 1 (512 * 131 is a multiple of 256, plus 512 >> 9), so the pattern
  // shifts every 512 bytes instead of repeating every 256.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 9));
  for (std::uintmax_t written = 0; written < bytes; written += block.size()) {
    // Trims the last block: for 1.5 MiB the second write is 524,288 bytes.
    const auto n = static_cast<std::streamsize>(std::min<std::uintmax_t>(block.size(), bytes - written));
    big.write(block.data(), n);
  }
  return nginx;
}

std::uint16_t serve_mixed_global(proxy::testing::EngineThread& engine, proxy::AnyOutboundHandler handler) {
  const auto port = proxy::testing::free_port();
  proxy::inbound::InboundRecord record;
  record.addr = session::SocketAddr(boost::asio::ip::address_v4::loopback(), port);
  record.dispatcher = engine_dispatcher(dispatcher::RunMode::Global, {{"GLOBAL", std::move(handler)}});
  record.authenticator = proxy::inbound::PlainAuthenticator::create({});
  engine.serve(std::make_shared<proxy::mixed::MixedInbound>(std::move(record)));
  return proxy::testing::wait_for_tcp(port) ? port : std::uint16_t{0};
}

bool download_through(std::uint16_t proxy, std::uint16_t site, std::uintmax_t bytes) {
  const auto got = proxy::testing::run_program({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{size_download}",
                                                "--proxy", "socks5h://127.0.0.1:" + std::to_string(proxy),
                                                "http://127.0.0.1:" + std::to_string(site) + "/big.bin"});
  // Comparing curl's own byte count catches a short reply or a small error page, which could
  // otherwise pass as a very fast download.
  return got.status == 0 && got.out == std::to_string(bytes);
}

}  // namespace skarn::app::inbound::testing
