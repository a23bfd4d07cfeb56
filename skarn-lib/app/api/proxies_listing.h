#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "skarn-lib/app/outbound/outbound_manager.h"
#include "skarn-lib/app/outbound/proxy_view.h"
#include "skarn-lib/app/remote_content_manager/proxies/proxy_manager.h"

// The body of GET /proxies, {"proxies": {name: view, ...}} in the table's
// order, kept between requests. Dashboards poll it every second or so, and
// with a few hundred outbounds building it anew each time costs far more
// than sending it. It is built again when the outbound table is another,
// when the view epoch moved (a latency test was recorded, a member was
// selected, a provider got a new list), or when it is older than kMaxAge:
// that bounds how late a change the epoch does not count shows (a smart
// group's learnt choice, a proxy that learnt it cannot relay UDP).
namespace skarn::app::api {

class ProxiesListing {
 public:
  static constexpr std::chrono::milliseconds kMaxAge{1000};

  ProxiesListing(outbound::OutboundManagerPtr manager, remote::ProxyManagerPtr records,
                 std::chrono::milliseconds max_age = kMaxAge);

  boost::asio::awaitable<std::shared_ptr<const std::string>> body();
  // How many times the body was built, for tests.
  std::uint64_t builds() const;

 private:
  struct Kept {
    std::shared_ptr<const std::string> body;
    std::uint64_t epoch = 0;
    std::vector<const proxy::OutboundHandler*> table;
    std::chrono::steady_clock::time_point built;
  };
  std::shared_ptr<const std::string> current(const std::vector<proxy::AnyOutboundHandler>& table,
                                             std::uint64_t epoch) const;

  const outbound::OutboundManagerPtr manager_;
  const remote::ProxyManagerPtr records_;
  const std::chrono::milliseconds max_age_;
  outbound::ProxyViewWriter writer_;
  mutable std::mutex mutex_;  // kept_ and builds_; never held across a suspension
  Kept kept_;
  std::uint64_t builds_ = 0;
};

}  // namespace skarn::app::api
