// The controller API with the outbounds of a generated 10,000-proxy profile,
// for measuring requests per second with a load tool (api_benchmark.sh).
// The protocol handlers of those entries are not part of this build, so each
// entry is listed by a stand-in that shows its name, kind and server and
// never connects; what is measured is the API's own work: parsing, routing,
// the layers, the views and the JSON.
//
// With CONNECTIONS, that many live connections sit in the statistics
// manager's table, as the dispatcher registers them (a domain or an address
// destination, a source port, a chain of one or two outbounds, the rule that
// routed it and its byte counts), for GET /connections.
//
// Usage: skarn_api_bench_server PORT [CONNECTIONS]   (runs until SIGINT or SIGTERM)
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "skarn-lib/app/api/api_runner.h"
#include "skarn-lib/app/dispatcher/statistics_manager.h"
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

// `count` records of connections that stay open until the server ends.
void register_live_connections(app::dispatcher::StatisticsManager& statistics, int count) {
  std::mt19937_64 random(88);
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < count; ++i) {
    auto tracker = std::make_shared<app::dispatcher::TrackerInfo>();
    for (auto& byte : tracker->id.data) byte = static_cast<std::uint8_t>(random());
    session::Session& s = tracker->session;
    s.network = i % 10 == 9 ? session::Network::Udp : session::Network::Tcp;
    s.kind = i % 3 == 0 ? session::Type::Socks5 : session::Type::HttpConnect;
    s.source = session::SocketAddr(boost::asio::ip::make_address_v4("127.0.0.1"),
                                   static_cast<std::uint16_t>(20000 + i % 40000));
    if (i % 4 == 0) {
      s.destination = session::SocksAddr(session::SocketAddr(
          boost::asio::ip::make_address_v4(static_cast<std::uint32_t>(0x7f000000u + 256u + i)), 443));
    } else {
      s.destination = *session::SocksAddr::domain(fmt::format("api{}.service{}.example.com", i, i % 97), 443);
      s.resolved_ip = boost::asio::ip::make_address_v4(static_cast<std::uint32_t>(0x7f100000u + i));
    }
    tracker->upload = random() % 100'000;
    tracker->download = random() % 10'000'000;
    tracker->start = now - std::chrono::milliseconds(random() % 3'600'000);
    tracker->chain = std::make_shared<proxy::ProxyChain>(
        i % 2 ? std::vector<std::string>{fmt::format("ss-{}", i % 3000), "auto"}
              : std::vector<std::string>{"DIRECT"});
    tracker->rule = i % 2 ? "DomainSuffix" : "Match";
    tracker->rule_payload = i % 2 ? "example.com" : "";
    statistics.insert(std::move(tracker), std::make_shared<app::dispatcher::CloseNotice>());
  }
}

proxy::OutboundType type_of(const std::string& t) {
  if (t == "trojan") return proxy::OutboundType::Trojan;
  if (t == "vmess") return proxy::OutboundType::Vmess;
  return proxy::OutboundType::Shadowsocks;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s PORT [CONNECTIONS]\n", argv[0]);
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
  const int live = argc == 3 ? std::atoi(argv[2]) : 0;
  register_live_connections(*context.statistics, live);
  context.outbound_manager = app::outbound::testing::FixedOutboundManager::create(std::move(entries));
  runtime::CancellationToken token;
  auto runner = app::api::ApiRunner::create(std::move(context), token.child());
  runner->run(ioc.get_executor());
  std::fprintf(stderr, "serving %zu outbounds and %d live connections\n", loaded->proxies.size(), live);

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { token.cancel(); });
  ioc.run();
  return 0;
}
