#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <variant>

#include "skarn-lib/app/dns/server/dns_exchanger.h"
#include "skarn-lib/common/dns/message.h"

namespace skarn::dns::server {

// The answer a listener sends for one decoded request, or the error for
// which it sends nothing (the client retries or times out on its own):
// "invalid OP code: <opcode>" for any opcode but QUERY, "invalid OP code:
// invalid message type: Response" for a response, "query failed: no query",
// and the exchanger's errors. Only the first question travels on; an AAAA
// question without IPv6 gets an empty authoritative answer at once. The
// response carries the request's first question, the exchanged records, and
// EDNS only when the request had it. `protocol` ("UDP", "TCP" ...) and
// `source` are for the log only.
boost::asio::awaitable<Result<wire::Message>> handle_request(DnsExchanger& exchanger, const wire::Message& request,
                                                             std::string_view protocol, std::string_view source);

// handle_request in its two halves, for a listener that answers what it
// can at once and waits only for the rest. `begin_request` logs the
// request and gives either the query for the exchanger or the request's
// final result; `finish_request` turns the exchanger's outcome into it.
std::variant<wire::Message, Result<wire::Message>> begin_request(const DnsExchanger& exchanger,
                                                                 const wire::Message& request,
                                                                 std::string_view protocol, std::string_view source);
Result<wire::Message> finish_request(const wire::Message& request, Result<wire::Message> exchanged);

// "QUERY", "UPDATE" ... and "Unknown(<n>)" for the rest.
std::string opcode_name(std::uint8_t opcode);

}  // namespace skarn::dns::server
