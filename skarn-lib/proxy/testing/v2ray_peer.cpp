/*
 * Launches the external v2ray program with a generated JSON configuration, either as a server for
 * a chosen protocol or as a SOCKS client. The caller supplies the protocol-specific parts as ready
 * JSON text, which is pasted in unparsed, so a malformed piece shows up only as a child that fails
 * to start. Both starts return an empty result if the program is missing or its port does not open
 * in time.
 */
#include "skarn-lib/proxy/testing/v2ray_peer.h"

#include <fmt/format.h>

#include "skarn-lib/common/tls/test_certs.h"

namespace skarn::proxy::testing {

std::optional<V2rayServer> V2rayServer::start(const std::string& protocol, const std::string& settings,
                                              const std::string& stream) {
  auto program = find_program("v2ray");
  if (!program) return std::nullopt;
  V2rayServer s;
  const auto cert = tls::testing::make_cert("v2ray.skarn.test", nullptr, -60, 3600, false);
  s.dir.write("cert.pem", cert.cert_pem);
  s.dir.write("key.pem", cert.key_pem);
  // Paths are known only now that the scratch directory exists, so the placeholders are filled
  // here. Text without them, such as the default "{}", passes through unchanged.
  auto stream_settings = replace_all(stream, "{cert}", (s.dir.path() / "cert.pem").string());
  stream_settings = replace_all(stream_settings, "{key}", (s.dir.path() / "key.pem").string());
  s.port = free_port();
  // Only the template's own braces need doubling: fmt does not scan inserted arguments, so the
  // JSON in `settings` and `stream_settings` keeps its single braces.
  s.dir.write("server.json", fmt::format(R"({{"log": {{"loglevel": "none"}},
"inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "{}", "settings": {}, "streamSettings": {}}}],
"outbounds": [{{"protocol": "freedom"}}]}})",
                                         s.port, protocol, settings, stream_settings));
  s.process = ChildProcess({*program, "-config", (s.dir.path() / "server.json").string()});
  if (!wait_for_tcp(s.port)) return std::nullopt;
  return s;
}

std::optional<V2rayClient> V2rayClient::start(const std::string& outbound) {
  auto program = find_program("v2ray");
  if (!program) return std::nullopt;
  V2rayClient c;
  c.socks_port = free_port();
  // `outbound` becomes the sole element of the outbounds array, so all SOCKS connections leave
  // through it.
  c.dir.write("client.json", fmt::format(R"({{"log": {{"loglevel": "none"}},
"inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "socks", "settings": {{"udp": false}}}}],
"outbounds": [{}]}})",
                                         c.socks_port, outbound));
  c.process = ChildProcess({*program, "-config", (c.dir.path() / "client.json").string()});
  if (!wait_for_tcp(c.socks_port)) return std::nullopt;
  return c;
}

}  // namespace skarn::proxy::testing
