#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "skarn-lib/app/remote_content_manager/proxies/proxy_manager.h"
#include "skarn-lib/proxy/outbound_handler.h"

// The controller's view of an outbound or group: the kind's own keys (a
// group's "now", "icon", "hidden", "testUrl" and "all"; a proxy's as_map),
// then the common keys written over them ("id", "history", "alive", "name",
// "type", "udp", and constant ones). Each history entry is {"time",
// "delay"} in that order. Written as JSON text; members of the kind's own
// map that a common key replaces are left out.
namespace skarn::app::outbound {

// The name-based UUID (version 5, ISO OID namespace) an outbound is known by.
std::string proxy_id(const std::string& name);

// Writes views one after another, keeping between calls what never changes
// about an outbound (its kind's own keys but a group's members and current
// one, its id, name, type and the constant keys); what does change (group
// members and current one, "udp", "alive", "history") is read on each
// call. Holds the handlers it has seen: meant for a fixed table such as the
// outbound manager's. Safe to share between requests.
class ProxyViewWriter {
 public:
  // `records` may be null: no history, alive.
  boost::asio::awaitable<void> append(std::string& out, const proxy::AnyOutboundHandler& handler,
                                      const remote::ProxyManager* records);
  // Forgets the handlers not in `keep`.
  void retain(const std::vector<proxy::AnyOutboundHandler>& keep);

 private:
  struct Fixed;
  boost::asio::awaitable<std::shared_ptr<const Fixed>> fixed(const proxy::AnyOutboundHandler& handler);

  std::mutex mutex_;  // fixed_; never held across a suspension
  std::unordered_map<const proxy::OutboundHandler*, std::shared_ptr<const Fixed>> fixed_;
};

// One view as text, nothing kept.
boost::asio::awaitable<std::string> proxy_view_text(proxy::AnyOutboundHandler handler,
                                                    const remote::ProxyManager* records);

// The same view as a JSON value (its members in the value's own order).
boost::asio::awaitable<nlohmann::json> get_proxy_info(proxy::AnyOutboundHandler handler,
                                                      const remote::ProxyManager* records);

}  // namespace skarn::app::outbound
