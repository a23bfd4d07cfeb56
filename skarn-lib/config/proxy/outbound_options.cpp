#include "skarn-lib/config/proxy/outbound_options.h"

#include <fmt/format.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/config/proxy/protocol_registry.h"

namespace skarn::config::proxy {
namespace {

constexpr std::string_view kLoaderTarget = "skarn::app::outbound";

}  // namespace

Result<OutboundOptions> convert_proxy_entry(OutboundProxyProtocol entry) {
  const ProtocolDescriptor& protocol = protocol_of(entry);
  return protocol.convert(std::move(entry));
}

OutboundLoad load_outbound_options(std::vector<OutboundProxyProtocol> entries) {
  OutboundLoad load;
  load.order.reserve(entries.size());
  load.loaded.reserve(entries.size());
  for (auto& entry : entries) {
    std::string name = proxy_name(entry);
    std::string_view kind = proxy_kind(entry);
    auto converted = convert_proxy_entry(std::move(entry));
    if (converted.ok()) {
      load.order.emplace_back(true, load.loaded.size());
      load.loaded.push_back({std::move(name), kind, std::move(converted).value()});
      continue;
    }
    SkarnError error = std::move(converted).error();
    std::string line = fmt::format("failed to load {} outbound {}: {}", kind, name, error);
    log::error(kLoaderTarget, "{}", line);
    load.order.emplace_back(false, load.skipped.size());
    load.skipped.push_back({std::move(name), kind, std::move(error), std::move(line)});
  }
  return load;
}

}  // namespace skarn::config::proxy
