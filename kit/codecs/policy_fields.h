#pragma once

// Fields shared by the framework's byte formats: the routing mode and the
// nested records of the launch snapshot and the reload payload.

#include "kit/core/tagged.h"
#include "kit/values/bypass_policy.h"
#include "kit/values/dns_runtime_policy.h"
#include "kit/values/proxy_selection.h"
#include "kit/values/routing_mode.h"

namespace kit::fields {

Bytes encode_bypass_policy(const BypassPolicy& policy);
Result<BypassPolicy> decode_bypass_policy(ByteView bytes);

Bytes encode_selection(const std::string& group, const std::string& member);
Result<std::pair<std::string, std::string>> decode_selection(ByteView bytes);

Bytes encode_dns_policy(const DNSRuntimePolicy& policy);
Result<DNSRuntimePolicy> decode_dns_policy(ByteView bytes);

Result<ProxySelections> decode_selections(const std::vector<ByteView>& entries);

// Required fields of a tagged record, refused as "malformed" when absent or
// out of range.
Result<RoutingMode> read_routing_mode(const TaggedReader& r, std::uint8_t tag);
Result<BypassPolicy> read_bypass_policy(const TaggedReader& r, std::uint8_t tag);
Result<DNSRuntimePolicy> read_dns_policy(const TaggedReader& r, std::uint8_t tag);

}  // namespace kit::fields
