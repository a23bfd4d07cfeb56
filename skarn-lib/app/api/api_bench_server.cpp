// The controller API with the outbounds of a generated 10,000-proxy profile,
// for measuring requests per second with a load tool (api_benchmark.sh).
// The protocol handlers of those entries are not part of this build, so each
// entry is listed by a stand-in that shows its name, kind and server and
// never connects; what is measured is the API's own work: parsing, routing,
// the layers, the views and the JSON.
//
// Usage: skarn_api_bench_server PORT   (runs until SIGINT or SIGTERM)
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "skarn-lib/app/api/api_runner.h"
#include "skarn-lib/app/outbound/testing/fixed_outbound_manager.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/config/load_config.h"
#include "skarn-lib/config/testing/generated_profile.h"
#include "skarn-lib/common/io/io_error.h"

namespace {

namespace asio = boost::asio;
using namespace skarn;

class ListedEntry final : public proxy::PlainOutboundHandler {
 public:
  ListedEntry(std::string name, proxy::OutboundType type, nlohmann::json fields)
      : name_(std::move(name)), type_(type), fields_(std::move(fields)) {}
  std::string debug_string() const override { return "Listed { name: \"" + name_ + "\" }"; }
  std::string name() const override { return name_; }
  proxy::OutboundType proto() const override { return type_; }
  asio::awaitable<bool> support_udp() override { co_return true; }
  asio::awaitable<Result<proxy::ChainedStreamPtr>> connect_stream(const session::Session&,
                                                                  dns::DnsResolverPtr) override {
    co_return io_error(IoKind::Other, "not connectable");
  }
  asio::awaitable<Result<proxy::ChainedDatagramPtr>> connect_datagram(const session::Session&,
                                                                      dns::DnsResolverPtr) override {
    co_return io_error(IoKind::Other, "not connectable");
  }
  asio::awaitable<proxy::ConnectorType> support_connector() override { co_return proxy::ConnectorType::All; }
  asio::awaitable<nlohmann::json> as_map() override { co_return fields_; }

 private:
  std::string name_;
  proxy::OutboundType type_;
  nlohmann::json fields_;
};

proxy::OutboundType type_of(const std::string& t) {
  if (t == "trojan") return proxy::OutboundType::Trojan;
  if (t == "vmess") return proxy::OutboundType::Vmess;
  return proxy::OutboundType::Shadowsocks;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  log::set_level(log::Level::Warn);
  auto loaded = config::load_config(config::ConfigSource::text(config::testing::bench_profile()));
  if (!loaded) {
    std::fprintf(stderr, "profile: %s\n", loaded.error().display().c_str());
    return 1;
  }
  std::vector<proxy::AnyOutboundHandler> entries;
  for (const auto& [name, entry] : loaded->proxies) {
    if (entry.builtin != config::ProxyEntry::Builtin::None) continue;
    nlohmann::json fields = nlohmann::json::object();
    if (const auto* server = entry.raw.find("server")) fields["server"] = server->text();
    if (const auto* port = entry.raw.find("port"); port && port->as_u64()) fields["port"] = *port->as_u64();
    entries.push_back(std::make_shared<ListedEntry>(name, type_of(entry.type), std::move(fields)));
  }

  asio::io_context ioc(1);
  app::api::ApiContext context;
  context.working_dir = std::filesystem::temp_directory_path();
  context.settings.external_controller = fmt::format("127.0.0.1:{}", argv[1]);
  context.statistics = app::dispatcher::StatisticsManager::create_without_ticker();
  context.outbound_manager = app::outbound::testing::FixedOutboundManager::create(std::move(entries));
  runtime::CancellationToken token;
  auto runner = app::api::ApiRunner::create(std::move(context), token.child());
  runner->run(ioc.get_executor());
  std::fprintf(stderr, "serving %zu outbounds\n", loaded->proxies.size());

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { token.cancel(); });
  ioc.run();
  return 0;
}
