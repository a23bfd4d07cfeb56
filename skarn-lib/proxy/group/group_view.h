#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::proxy::group {

// What a group shows of its configuration beyond its members: its test URL
// and icon. Groups implement it beside GroupOutboundHandler.
class GroupView {
 public:
  virtual ~GroupView() = default;
  virtual std::optional<std::string> get_latency_test_url() const = 0;
  virtual std::optional<std::string> get_icon() const = 0;
};

// The group's own keys of the controller's view: "now" (the member in use;
// absent when there is none), "icon", "hidden" (false), "testUrl" and "all"
// (the member names in order). Icon and URL are null for a group without a
// GroupView.
boost::asio::awaitable<nlohmann::json> group_map(AnyOutboundHandler group);

}  // namespace skarn::proxy::group
