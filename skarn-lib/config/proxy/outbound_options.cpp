/*
 * Turns proxy entries that have been read into the options their outbounds are built from. The
 * protocol's descriptor supplies the converter, and a failure becomes a skipped record that keeps
 * its error and log line.
 */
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

std::variant<LoadedOutbound, SkippedOutbound> load_outbound_option(OutboundProxyProtocol entry) {
  // Name and kind are taken before the entry is moved into the converter, since the result and the
  // log line need both.
  std::string name = proxy_name(entry);
  std::string_view kind = proxy_kind(entry);
  auto converted = convert_proxy_entry(std::move(entry));
  if (converted.ok()) return LoadedOutbound{std::move(name), kind, std::move(converted).value()};
  SkarnError error = std::move(converted).error();
  std::string line = fmt::format("failed to load {} outbound {}: {}", kind, name, error);
  log::error(kLoaderTarget, "{}", line);
  return SkippedOutbound{std::move(name), kind, std::move(error), std::move(line)};
}

OutboundLoad load_outbound_options(std::vector<OutboundProxyProtocol> entries) {
  OutboundLoad load;
  load.order.reserve(entries.size());
  load.loaded.reserve(entries.size());
  for (auto& entry : entries) {
    auto one = load_outbound_option(std::move(entry));
    if (auto* loaded = std::get_if<LoadedOutbound>(&one)) {
      // The size before the push is the new element's index: load, fail, load gives (true, 0),
      // (false, 0), (true, 1).
      load.order.emplace_back(true, load.loaded.size());
      load.loaded.push_back(std::move(*loaded));
      continue;
    }
    load.order.emplace_back(false, load.skipped.size());
    load.skipped.push_back(std::get<SkippedOutbound>(std::move(one)));
  }
  return load;
}

}  // namespace skarn::config::proxy
