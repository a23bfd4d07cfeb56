#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "skarn-lib/app/dns/immediate_answers.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/common/dns/message.h"

namespace skarn::dns {

// The TTL of the A record built here from the resolver's (fake) address.
inline constexpr std::uint32_t kLocalAnswerTtl = 60;

// The DNS server's error texts. Each is carried by its display text alone.
SkarnError invalid_op_query(std::string text);  // "invalid OP code: <text>"
SkarnError query_failed(std::string text);      // "query failed: <text>"

// Answers one request through the engine's resolver, for the DNS server and
// the tun's hijacked DNS. Without fake IP the resolver answers the whole
// message (as it does AAAA questions when it wants IPv6). With fake IP every
// other question (whatever its type) gets at most one A record for the
// queried name, TTL 60, from `resolve_v4(name, enhanced)`; AAAA without IPv6
// gets an empty NOERROR answer. Errors: "invalid OP code: malformed query
// message" for a message without question on the fake-IP path, and "query
// failed: <resolver error>".
class DnsHandler {
 public:
  static boost::asio::awaitable<Result<wire::Message>> handle(DnsResolver& resolver, wire::Message request,
                                                              bool enhanced);
  // What `handle` would answer, when the resolver (through `now`, its
  // answers at hand) has it without waiting; none when only `handle` can tell.
  static std::optional<Result<wire::Message>> handle_now(DnsResolver& resolver, ImmediateAnswers& now,
                                                         const wire::Message& request, bool enhanced);
  // The answer the handler builds itself: the request's id, opcode,
  // questions, recursion-desired and checking-disabled flags, NOERROR, and
  // its EDNS record without padding options.
  static wire::Message response_skeleton(const wire::Message& request);
};

}  // namespace skarn::dns
