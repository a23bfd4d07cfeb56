#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/common/dns/message.h"

namespace skarn::dns {

// The TTL of the answers built here from the resolver's addresses.
inline constexpr std::uint32_t kLocalAnswerTtl = 10;

// Answers one request message through the engine's resolver: A and AAAA
// questions with the resolver's address (AAAA only when it wants IPv6),
// other types with "not implemented". `enhanced` is passed on to the
// resolver (the tun always sets it, so fake IPs are handed out). Fails with
// "malformed query message" for a response or a message without exactly one
// question, and with the resolver's error when the lookup fails.
boost::asio::awaitable<Result<wire::Message>> handle_request(DnsResolver& resolver, wire::Message request,
                                                             bool enhanced);

}  // namespace skarn::dns
