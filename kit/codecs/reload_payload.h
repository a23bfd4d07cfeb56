#pragma once

#include <string>

#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "kit/values/bypass_policy.h"
#include "kit/values/dns_runtime_policy.h"
#include "kit/values/proxy_selection.h"
#include "kit/values/routing_mode.h"

namespace kit {

// What a live profile reload hands the provider: the compiled profile text
// with its settings and the selections to restore.
struct ReloadProfilePayload {
  std::string profileText;
  RoutingMode routingMode = RoutingMode::rule;
  BypassPolicy bypassPolicy;
  DNSRuntimePolicy dnsPolicy;
  ProxySelections savedSelections;

  bool operator==(const ReloadProfilePayload&) const = default;
};

// "CVRP", version 1, tagged fields.
struct ReloadProfilePayloadCodec {
  static Bytes encode(const ReloadProfilePayload& payload);
  static Result<ReloadProfilePayload> decode(ByteView bytes);
};

}  // namespace kit
