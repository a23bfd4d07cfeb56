#include "skarn-lib/app/outbound/proxy_view.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "skarn-lib/common/utils/rfc3339.h"
#include "skarn-lib/proxy/group/group_view.h"

namespace skarn::app::outbound {

std::string proxy_id(const std::string& name) {
  static const boost::uuids::name_generator_sha1 generate(boost::uuids::ns::oid());
  return boost::uuids::to_string(generate(name));
}

boost::asio::awaitable<nlohmann::json> get_proxy_info(proxy::AnyOutboundHandler handler,
                                                      const remote::ProxyManager* records) {
  nlohmann::json view = nlohmann::json::object();
  if (handler->as_group()) {
    view = co_await proxy::group::group_map(handler);
  } else if (auto* plain = handler->as_plain()) {
    view = co_await plain->as_map();
  }
  if (!view.is_object()) view = nlohmann::json::object();
  const std::string name = handler->name();
  co_return co_await proxy_to_map(name, std::move(handler), std::move(view), records);
}

boost::asio::awaitable<nlohmann::json> proxy_to_map(const std::string& name, proxy::AnyOutboundHandler handler,
                                                    nlohmann::json view, const remote::ProxyManager* records) {
  view["id"] = proxy_id(name);
  nlohmann::json history = nlohmann::json::array();
  if (records) {
    for (const auto& entry : records->delay_history(name)) {
      history.push_back({{"time", utils::rfc3339_utc(entry.time)},
                         {"delay", std::chrono::duration_cast<std::chrono::milliseconds>(entry.delay).count()}});
    }
  }
  view["history"] = std::move(history);
  view["alive"] = records ? records->alive(name) : true;
  view["name"] = name;
  view["type"] = std::string(proxy::display_name(handler->proto()));
  view["udp"] = co_await handler->support_udp();
  view["uot"] = false;
  view["xudp"] = false;
  view["tfo"] = false;
  view["mptcp"] = false;
  view["smux"] = false;
  view["interface"] = "";
  view["dialer-proxy"] = "";
  view["routing-mark"] = 0;
  view["provider-name"] = "";
  view["extra"] = nlohmann::json::object();
  co_return view;
}

}  // namespace skarn::app::outbound
