#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

#include "skarn-lib/common/dns/message.h"

// GET /dns/query?name=…&type=…: one question to the engine's own resolver,
// answered with the response message as JSON.
namespace skarn::app::api {

struct ApiContext;
void add_dns_routes(class RouteTable& routes, const ApiContext& context);

// The record type a query asks for: the upper-case mnemonics of the common
// types ("*" is ANY); any other text, lower case included, asks for A.
dns::wire::RecordType query_record_type(std::string_view text);

// The response view: "AD", "Additional", "Answer", "Authority", "CD",
// "Question", "RA", "RD", "Status", "TC" in that (byte) order; a record
// section that is empty is left out. Records are {"data", "name", "ttl",
// "type"} with the data in presentation text.
nlohmann::json dns_response_view(const dns::wire::Message& message);

}  // namespace skarn::app::api
