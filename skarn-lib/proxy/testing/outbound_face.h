#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::proxy::testing {

// What a server outbound tells of itself without connecting.
struct OutboundFace {
  std::string view;  // the API view, as compact JSON
  bool udp = false;
  ConnectorType connector = ConnectorType::None;
  std::string dialer_proxy;
  std::string debug;
  OutboundType proto{};
};

// Expects `handler` (a plain outbound) to show `face`, each field checked
// on its own so a failure names the one that differs.
inline void expect_outbound_face(const AnyOutboundHandler& handler, const OutboundFace& face) {
  boost::asio::io_context ioc;
  ASSERT_NE(handler->as_plain(), nullptr);
  EXPECT_EQ(runtime::sync_wait(ioc, handler->as_plain()->as_map()).dump(), face.view);
  EXPECT_EQ(runtime::sync_wait(ioc, handler->support_udp()), face.udp);
  EXPECT_EQ(runtime::sync_wait(ioc, handler->support_connector()), face.connector);
  EXPECT_EQ(handler->dialer_proxy_name(), face.dialer_proxy);
  EXPECT_EQ(handler->debug_string(), face.debug);
  EXPECT_EQ(handler->proto(), face.proto);
}

}  // namespace skarn::proxy::testing
