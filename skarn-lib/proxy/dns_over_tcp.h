#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <vector>

#include "skarn-lib/common/dns/message.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy {

// Answers one DNS request (the engine's resolver, fake IPs included).
using DnsAnswer = std::function<asio::awaitable<Result<dns::wire::Message>>(dns::wire::Message)>;

// One request answered through `answer` and encoded, for either transport;
// the error names the step that failed ("failed to exchange DNS message",
// "failed to serialize DNS response").
asio::awaitable<Result<std::vector<std::uint8_t>>> answer_dns_request(dns::wire::Message request,
                                                                      const DnsAnswer& answer);

// Serves one TCP connection to port 53 that the engine answers itself:
// length-prefixed queries answered through `answer`, one after another,
// until the client closes or a step fails (each failure logged once, at
// warning). The caller drops the stream afterwards.
asio::awaitable<void> serve_dns_over_tcp(ProxyStream& stream, DnsAnswer answer);

}  // namespace skarn::proxy
