#pragma once

#include <span>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/proxy/outbound_options.h"
#include "skarn-lib/config/proxy/outbound_proxy_protocol.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

// The one table of the proxy protocols a profile can name. The entry reader,
// the converter, the outbound loader, the configuration's own entry check and
// the embedded-profile checks take a protocol's name, reader, converter and
// embedded-profile rules from here; none keeps a kind list of its own.
// Adding a protocol is one line in protocol_registry.cpp (see
// docs/adding-a-protocol.md).
namespace skarn::config::proxy {

struct ProtocolDescriptor {
  // The entry's "type" value.
  std::string_view type;
  // The protocol as refusals name it ("AnyTLS", "VMess", "SSH" ...).
  std::string_view label;
  // Reads the entry's own keys and the shared fields; the error is the
  // typed reader's.
  Result<OutboundProxyProtocol> (*read_entry)(const yaml::Node& node, const yaml::Path& path);
  // Checks the entry and gives the options its outbound is built from.
  Result<OutboundOptions> (*convert)(OutboundProxyProtocol entry);
  // Keys that must hold inline PEM in an embedded profile, which has no files.
  std::span<const std::string_view> inline_pem_keys;
  // An embedded profile refuses the "ca" file path ("use ca-str").
  bool ca_path_refused = false;
};

// Every protocol, in the order of OutboundProxyProtocol's alternatives.
std::span<const ProtocolDescriptor> proxy_protocols();
// Their "type" values, in the same order.
std::span<const std::string_view> proxy_protocol_types();
// The protocol of this "type"; null when there is none.
const ProtocolDescriptor* find_proxy_protocol(std::string_view type);
// The protocol of an entry.
const ProtocolDescriptor& protocol_of(const OutboundProxyProtocol& entry);

}  // namespace skarn::config::proxy
