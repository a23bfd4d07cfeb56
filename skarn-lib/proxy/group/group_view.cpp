/*
 * Gathers a group's JSON view from two sources: its group interface gives the member in use and
 * the names, an optional GroupView gives icon and test URL.
 */
#include "skarn-lib/proxy/group/group_view.h"

namespace skarn::proxy::group {

boost::asio::awaitable<nlohmann::json> group_map(AnyOutboundHandler handler) {
  nlohmann::json map = nlohmann::json::object();
  auto* group = handler->as_group();
  // A handler that is no group gives an empty object, not null.
  if (!group) co_return map;
  if (auto active = co_await group->current()) map["now"] = active->name();
  const auto* view = dynamic_cast<const GroupView*>(handler.get());
  auto icon = view ? view->get_icon() : std::nullopt;
  map["icon"] = icon ? nlohmann::json(*icon) : nlohmann::json(nullptr);
  map["hidden"] = false;
  auto url = view ? view->get_latency_test_url() : std::nullopt;
  map["testUrl"] = url ? nlohmann::json(*url) : nlohmann::json(nullptr);
  map["all"] = co_await group->members();
  co_return map;
}

}  // namespace skarn::proxy::group
