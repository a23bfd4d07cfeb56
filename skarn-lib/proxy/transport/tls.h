#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/transport/options.h"

// The TLS client layer: a TLS session over any engine stream, as the Tls
// kind of transport asks.
namespace skarn::proxy::transport {

// Runs the client handshake over `stream` and returns the TLS stream.
// The server name goes out as SNI (not for an IP literal, which is checked
// against the certificate's IP addresses instead); roots, verification,
// pins and the client certificate are the shared config's. Fails with
// "invalid TLS server name '<name>'" for a name that is neither a DNS name
// nor an IP literal, "TLS handshake failed: <reason>" when the handshake
// does, and the text of alpn_mismatch() when expected_alpn is set and the
// server chose something else. The stream is consumed in every case.
// Sessions the server hands out are kept with the shared config (the latest
// per server name) and offered again, so later connections resume.
asio::awaitable<Result<ProxyStreamPtr>> tls_proxy_stream(const TlsOptions& options, ProxyStreamPtr stream);

// The application protocol the server chose on a stream tls_proxy_stream
// returned; none when it chose none or `stream` is not one of them.
std::optional<std::string> negotiated_alpn(const ProxyStream& stream);

// Whether the handshake of a stream tls_proxy_stream returned resumed an
// earlier session.
bool session_resumed(const ProxyStream& stream);

// unexpected alpn protocol: Some([104, 116, 116, 112, 47, 49, 46, 49]), expected: "h2"
// (None in place of Some(...) when the server chose nothing).
std::string alpn_mismatch(const std::optional<std::string>& selected, std::string_view expected);

// Whether `name` can be a TLS server name: an IP literal, or a DNS name of
// letters, digits, '-', '_' and '.' with labels of 1 to 63 bytes.
bool valid_server_name(std::string_view name);

}  // namespace skarn::proxy::transport
