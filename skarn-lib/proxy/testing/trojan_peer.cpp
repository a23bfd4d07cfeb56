/*
 * Starts the external trojan program as a server or as a SOCKS client, with a configuration
 * generated for each run. Both paths find the program, write their files to a scratch directory,
 * launch the child and wait until its port accepts TCP. A missing program or a port that never
 * opens gives an empty result. To chain the two, start the server first and pass its port and
 * password to the client.
 */
#include "skarn-lib/proxy/testing/trojan_peer.h"

#include <fmt/format.h>

#include "skarn-lib/common/tls/test_certs.h"

namespace skarn::proxy::testing {

namespace {

// The keys both run types read, with what they need of "ssl".
std::string trojan_config(const std::string& run_type, std::uint16_t local_port, std::uint16_t remote_port,
                          const std::string& password, const std::string& ssl) {
  // Doubled braces come out as single ones, and the triple braces wrap `ssl`, which is therefore a
  // bare list of keys without its own braces. The password is inserted as it stands, so it must be
  // valid inside a JSON string.
  return fmt::format(R"({{"run_type": "{}", "local_addr": "127.0.0.1", "local_port": {},
"remote_addr": "127.0.0.1", "remote_port": {}, "password": ["{}"], "log_level": 3,
"ssl": {{{}}},
"tcp": {{"no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false}}}})",
                     run_type, local_port, remote_port, password, ssl);
}

}  // namespace

std::optional<TrojanServer> TrojanServer::start(std::string password, std::uint16_t fallback_port) {
  auto program = find_program("trojan");
  if (!program) return std::nullopt;
  TrojanServer s;
  const auto cert = tls::testing::make_cert("trojan.skarn.test", nullptr, -60, 3600, false);
  // The PEM files must exist before the child starts, since its configuration names them by path.
  s.dir.write("cert.pem", cert.cert_pem);
  s.dir.write("key.pem", cert.key_pem);
  s.port = free_port();
  s.password = std::move(password);
  const std::string ssl = fmt::format(R"("cert": "{}", "key": "{}", "key_password": "",
"prefer_server_cipher": true, "alpn": ["http/1.1"], "reuse_session": true, "session_ticket": false,
"session_timeout": 600, "plain_http_response": "", "curves": "", "dhparam": "")",
                                      (s.dir.path() / "cert.pem").string(), (s.dir.path() / "key.pem").string());
  // For a server the remote port is the fallback's, whereas the client below puts the server's
  // port in the same place.
  s.dir.write("server.json", trojan_config("server", s.port, fallback_port, s.password, ssl));
  s.process = ChildProcess({*program, "-c", (s.dir.path() / "server.json").string()});
  // Returning only once the port accepts lets callers connect at once; on failure the local object
  // is destroyed, and the scratch directory goes with it.
  if (!wait_for_tcp(s.port)) return std::nullopt;
  return s;
}

std::optional<TrojanClient> TrojanClient::start(std::uint16_t server_port, const std::string& password) {
  auto program = find_program("trojan");
  if (!program) return std::nullopt;
  TrojanClient c;
  c.socks_port = free_port();
  const std::string ssl = R"("verify": false, "verify_hostname": false, "cert": "", "sni": "trojan.skarn.test",
"alpn": ["http/1.1"], "reuse_session": true, "session_ticket": false, "curves": "")";
  c.dir.write("client.json", trojan_config("client", c.socks_port, server_port, password, ssl));
  c.process = ChildProcess({*program, "-c", (c.dir.path() / "client.json").string()});
  if (!wait_for_tcp(c.socks_port)) return std::nullopt;
  return c;
}

}  // namespace skarn::proxy::testing
