#include "skarn-lib/app/engine/service_runner.h"

#include "skarn-lib/app/dns/dns_handler.h"
#include "skarn-lib/app/process/process_lookup.h"

#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/tun/tun_runner.h"

namespace skarn::app::engine {

namespace {

class TunService final : public ServiceRunner {
 public:
  explicit TunService(std::shared_ptr<proxy::tun::TunRunner> runner) : runner_(std::move(runner)) {}
  void start(boost::asio::any_io_executor executor) override { runner_->run(std::move(executor)); }
  void shutdown() override { runner_->shutdown(); }
  boost::asio::awaitable<void> join() override { co_await runner_->join(); }

 private:
  std::shared_ptr<proxy::tun::TunRunner> runner_;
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

ServiceRunnerPtr make_tun_runner(config::TunOptions options, proxy::inbound::SessionSinkPtr sink,
                                 dns::DnsResolverPtr resolver, runtime::CancellationToken token) {
  proxy::tun::TunHooks hooks;
  if (resolver) {
    hooks.answer_dns = [resolver](dns::wire::Message request) {
      return dns::handle_request(*resolver, std::move(request), true);
    };
  }
  hooks.find_owner = [](std::uint16_t local, std::uint16_t remote) -> std::optional<std::string> {
    auto owner = process::find_process(local, remote);
    if (!owner) return std::nullopt;
    return owner->path;
  };
  return std::make_shared<TunService>(std::make_shared<proxy::tun::TunRunner>(
      std::move(options), std::move(sink), std::move(hooks), std::move(token)));
}

ServiceRunnerPtr make_dns_listener(config::DnsListenSet listen, runtime::CancellationToken token) {
  return std::make_shared<DnsListener>(std::move(listen), std::move(token));
}

}  // namespace skarn::app::engine
