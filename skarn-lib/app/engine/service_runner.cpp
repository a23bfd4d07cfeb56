#include "skarn-lib/app/engine/service_runner.h"

#include "skarn-lib/common/log.h"

namespace skarn::app::engine {

namespace {

class TunRunner final : public ServiceRunner {
 public:
  TunRunner(config::TunOptions options, runtime::CancellationToken token)
      : options_(std::move(options)), token_(std::move(token)) {}
  void start(boost::asio::any_io_executor) override {
    if (!options_.enable) {
      log::info("skarn::proxy::tun", "tun is disabled, skipping");
      return;
    }
    log::error("skarn::proxy::tun", "tun device {} is not served by this build; packets are not carried",
               options_.device_id);
  }
  void shutdown() override {
    log::info("skarn::proxy::tun", "shutting down tun runner");
    token_.cancel();
  }

 private:
  config::TunOptions options_;
  runtime::CancellationToken token_;
};

class DnsListener final : public ServiceRunner {
 public:
  DnsListener(config::DnsListenSet listen, runtime::CancellationToken token)
      : listen_(std::move(listen)), token_(std::move(token)) {}
  void start(boost::asio::any_io_executor) override {
    bool any = listen_.udp || listen_.tcp || listen_.dot || listen_.doh || listen_.doh3;
    if (!any) {
      log::info("skarn::app::dns", "dns listener is disabled, skipping");
      return;
    }
    log::error("skarn::app::dns", "dns listener is not served by this build; its addresses stay closed");
  }
  void shutdown() override {
    log::info("skarn::app::dns", "Shutting down DNS server");
    token_.cancel();
  }

 private:
  config::DnsListenSet listen_;
  runtime::CancellationToken token_;
};

}  // namespace

ServiceRunnerPtr make_tun_runner(config::TunOptions options, runtime::CancellationToken token) {
  return std::make_shared<TunRunner>(std::move(options), std::move(token));
}

ServiceRunnerPtr make_dns_listener(config::DnsListenSet listen, runtime::CancellationToken token) {
  return std::make_shared<DnsListener>(std::move(listen), std::move(token));
}

}  // namespace skarn::app::engine
