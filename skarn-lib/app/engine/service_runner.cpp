/*
 * Wraps the tun runner and the DNS server behind one start, shutdown and join interface, so the
 * engine can drive both alike. The two factories at the end only build the objects; no task runs
 * until start is called with an executor. Both services answer DNS through the resolver given to
 * their factory, and each receives a cancellation token. The DNS side runs as a detached
 * coroutine, so its failures reach the log and not the caller.
 */
#include "skarn-lib/app/engine/service_runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "skarn-lib/app/dns/dns_handler.h"
#include "skarn-lib/app/dns/server/dns_server.h"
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
  // release_services awaits this after shutdown, because shutdown only requests the stop.
  boost::asio::awaitable<void> join() override { co_await runner_->join(); }

 private:
  std::shared_ptr<proxy::tun::TunRunner> runner_;
};

// The engine's DNS server: binds the listen set when started and serves it
// until shut down. A disabled server (DNS off) does nothing.
class DnsServer final : public ServiceRunner {
 public:
  DnsServer(config::DnsListenSet listen, bool enabled, dns::DnsResolverPtr resolver,
            std::filesystem::path working_dir, runtime::CancellationToken token)
      : listen_(std::move(listen)),
        enabled_(enabled),
        resolver_(std::move(resolver)),
        working_dir_(std::move(working_dir)),
        token_(std::move(token)) {}
  void start(boost::asio::any_io_executor executor) override {
    // A null resolver counts as disabled, since the server would have nothing to answer from.
    if (!enabled_ || !resolver_) {
      log::info("skarn::app::dns", "dns listener is disabled, skipping");
      return;
    }
    boost::asio::co_spawn(executor, listen_and_serve(executor, listen_, resolver_, working_dir_, token_),
                          boost::asio::detached);
  }
  void shutdown() override {
    log::info("skarn::app::dns", "Shutting down DNS server");
    token_.cancel();
  }

 private:
  // Static and taking its arguments by value: the detached coroutine owns copies of all it uses,
  // so it never touches a DnsServer that may already be destroyed.
  static boost::asio::awaitable<void> listen_and_serve(boost::asio::any_io_executor executor,
                                                       config::DnsListenSet listen, dns::DnsResolverPtr resolver,
                                                       std::filesystem::path working_dir,
                                                       runtime::CancellationToken token) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto exchanger = dns::server::make_resolver_exchanger(std::move(resolver));
    auto runner = dns::server::listen(executor, listen, std::move(exchanger), working_dir, token);
    if (!runner) {
      log::info("skarn::app::dns", "dns listener: no listen addresses configured, skipping");
      co_return;
    }
    // Whichever side finishes first ends the wait and cancels the other. Index 0 holds the result
    // of run, index 1 means the token fired.
    auto ended = co_await (runner->run() || token.cancelled());
    // The token is checked as well because run may finish first during a shutdown; its result,
    // even an error, is then logged as a normal close.
    if (ended.index() == 1 || token.is_cancelled()) {
      log::info("skarn::app::dns", "dns listener is closed");
      co_return;
    }
    // Only index 0 gets this far, so the get cannot throw. A run that ended without error logs
    // nothing.
    if (auto& served = std::get<0>(ended); !served) {
      log::error("skarn::app::dns", "dns listener error: {}", served.error().display());
    }
  }

  config::DnsListenSet listen_;
  bool enabled_;
  dns::DnsResolverPtr resolver_;
  std::filesystem::path working_dir_;
  runtime::CancellationToken token_;
};

}  // namespace

ServiceRunnerPtr make_tun_runner(config::TunOptions options, proxy::inbound::SessionSinkPtr sink,
                                 dns::DnsResolverPtr resolver, runtime::CancellationToken token) {
  proxy::tun::TunHooks hooks;
  // Without a resolver, answer_dns stays unset. Otherwise the closure's shared pointer keeps the
  // resolver alive as long as the hook.
  if (resolver) {
    hooks.answer_dns = [resolver](dns::wire::Message request) {
      return dns::DnsHandler::handle(*resolver, std::move(request), true);
    };
  }
  // Yields the owning process's path, or nullopt when the lookup finds none.
  hooks.find_owner = [](std::uint16_t local, std::uint16_t remote) -> std::optional<std::string> {
    auto owner = process::find_process(local, remote);
    if (!owner) return std::nullopt;
    return owner->path;
  };
  return std::make_shared<TunService>(std::make_shared<proxy::tun::TunRunner>(
      std::move(options), std::move(sink), std::move(hooks), std::move(token)));
}

ServiceRunnerPtr make_dns_server(config::DnsListenSet listen, bool enabled, dns::DnsResolverPtr resolver,
                                 std::filesystem::path working_dir, runtime::CancellationToken token) {
  return std::make_shared<DnsServer>(std::move(listen), enabled, std::move(resolver), std::move(working_dir),
                                     std::move(token));
}

}  // namespace skarn::app::engine
