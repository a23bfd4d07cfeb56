// A native profile's node list, edited through the profile library, against
// the real packet-tunnel provider and its engine over the real channel (the
// provider in its packet-socket mode: no TUN device, no privilege). What
// the engine offers is read from the engine itself, through the provider's
// group snapshot. The nodes are SOCKS5 servers on free local ports. The
// same engine counts the traffic that its loopback proxy carries, which the
// traffic statistics read.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "desktop/model/profiles/profile_library.h"
#include "desktop/model/provider/json_provider_preferences.h"
#include "desktop/model/provider/provider_supervisor.h"
#include "desktop/model/runtime/qt_scheduler.h"
#include "desktop/model/runtime/qt_test_support.h"
#include "desktop/model/statistics/traffic_statistics_model.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/kit_runtime_resources.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "kit/core/testing.h"
#include "kit/net/https_client.h"
#include "kit/profiles/vesk_node_profile_compiler.h"
#include "skarn-lib/common/testing/free_port.h"

namespace app {
namespace {

using Kind = TunnelState::Kind;

class InstalledProviders final : public SystemExtensionActivating {
 public:
  Task<kit::Result<void>> activate(std::string, std::function<void()>) override { co_return kit::ok(); }
};

// A listening TCP socket on a free loopback port: the node's server.
struct LocalServer {
  int fd = -1;
  std::uint16_t port = 0;
  LocalServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port = ntohs(address.sin_port);
  }
  ~LocalServer() {
    if (fd >= 0) ::close(fd);
  }
};

kit::VeskNode socks_node(const std::string& name, const LocalServer& server) {
  kit::VeskNode node;
  node.id = "00000000-0000-4000-8000-" + std::string(12 - std::min<std::size_t>(12, name.size()), '0') + name.substr(0, 12);
  node.name = name;
  node.protocolID = kit::VeskNodeProtocol::socks5;
  node.server = "127.0.0.1";
  node.port = server.port;
  return node;
}

// Runs the Qt event loop until `done` holds or `limit` passes (a sanitized
// provider on a busy machine takes seconds to start its engine).
template <typename Pred>
bool run_until(Pred done, int limitMs = 120000) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  return done();
}

// The model and the library as the application wires them, with the
// packet-tunnel provider program as the engine's host.
struct RealEngine {
  kit::testing::TempDir dir;
  QtScheduler scheduler;
  ProviderSupervisor supervisor{scheduler, dir.path() / "run", dir.path() / "group"};
  int packetPair[2] = {-1, -1};
  kit::InMemoryDefaults defaults;
  InstalledProviders activator;
  std::shared_ptr<JsonProviderPreferences> preferences;
  std::optional<kit::AppGroupRoot> group;
  std::unique_ptr<TunnelManager> model;
  std::unique_ptr<ProfileLibrary> library;

  RealEngine() {
    testing::qt_app();
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, packetPair), 0);
    const auto tun = kit::ProviderKind::packetTunnel;
    supervisor.setProgram(tun, ProviderProgram{CORVANE_PACKET_TUNNEL,
                                               {"--channel", supervisor.channelPath(tun).string(), "--app-group",
                                                (dir.path() / "group").string(), "--packet-socket",
                                                std::to_string(packetPair[1])},
                                               {packetPair[1]}});
    auto sessions = [this](ProviderManagerClass, const std::string&) -> std::shared_ptr<ProviderConnection> {
      return supervisor.connection(kit::ProviderKind::packetTunnel);
    };
    preferences = JsonProviderPreferences::open(dir.path() / "providers", sessions, scheduler).value();
    (void)kit::PrivacyConsentStore(defaults).accept(TunnelManager::kCurrentPrivacyDisclosureVersion);
    (void)defaults.set(TunnelManager::kNetworkEngineModeKey, std::string("tun"));
    group.emplace(kit::AppGroupRoot::open(dir.path() / "group").value());
    auto getter = std::make_shared<kit::CurlHttpsGetter>();
    auto resources = std::make_shared<KitRuntimeResourceServices>(
        *group, std::nullopt, std::make_shared<kit::RoutingResourceDownloadClient>(getter));
    auto compiler =
        std::make_shared<KitProfileTextCompiler>(std::make_shared<kit::RuleProviderEngine>(getter, *group));
    model = std::make_unique<TunnelManager>(
        TunnelManager::Inputs{scheduler, defaults, preferences, activator, compiler, resources, nullptr});
    auto root = *group;
    auto keys =
        std::make_shared<kit::DataProtectionProfileKeyStore>(kit::DataProtectionProfileKeyStore::open(root, nullptr));
    ProfileLibrary::Inputs inputs{*model,
                                  [root, keys] { return kit::ProfileCatalogStore::applicationGroup(root, *keys); },
                                  compiler, resources, kit::ProfileSubscriptionClient(getter)};
    inputs.runsInline = true;
    library = std::make_unique<ProfileLibrary>(std::move(inputs));
  }
  ~RealEngine() {
    // The provider this test launched, by its id.
    if (auto session = supervisor.connection(kit::ProviderKind::packetTunnel); session && session->providerPid()) {
      ::kill(*session->providerPid(), SIGTERM);
      run_until([&] { return !session->attached(); }, 20000);
    }
    for (int fd : packetPair)
      if (fd >= 0) ::close(fd);
  }

  template <typename T>
  std::optional<T> await(Task<T> task) {
    std::optional<T> out;
    auto body = [](Task<T> task, std::optional<T>& out) -> Task<void> { out = co_await std::move(task); };
    body(std::move(task), out).detach();
    EXPECT_TRUE(run_until([&] { return out.has_value(); }));
    return out;
  }
  void await(Task<void> task) {
    bool done = false;
    auto body = [](Task<void> task, bool& done) -> Task<void> {
      co_await std::move(task);
      done = true;
    };
    body(std::move(task), done).detach();
    EXPECT_TRUE(run_until([&] { return done; }));
  }
  bool connect() {
    await(model->setEnabled(true));
    return run_until([&] { return model->state().is(Kind::connected) || model->state().is(Kind::failed); }) &&
           model->state().is(Kind::connected);
  }
  bool disconnect() {
    await(model->setEnabled(false));
    return run_until([&] { return model->state().is(Kind::disconnected); });
  }
  // The members the running engine offers in the native profile's group.
  std::vector<std::string> offered() {
    auto client = ProviderMessageClient::guarded(*model);
    auto state = await(client.snapshot(kit::VeskNodeProfileCompiler::kGroupName));
    if (!state) return {"no answer"};
    if (!state->ok()) return {"error " + state->error().code};
    return (*state)->members;
  }
};

// Saved nodes are what the next connection's engine offers; while the
// profile's connection runs the list is refused and the engine keeps what
// it runs.
TEST(NativeNodesOverARealEngine, SavedNodesAreWhatTheConnectedEngineOffers) {
  RealEngine f;
  LocalServer tokyo, osaka, seoul;
  ASSERT_TRUE(tokyo.port && osaka.port && seoul.port);
  f.await(f.model->prepare());
  ASSERT_EQ(f.await(f.library->createManualNode(socks_node("Tokyo", tokyo))), true) << f.library->profileMessage().value_or("");
  ASSERT_EQ(f.library->profiles().size(), 1u);
  const std::string id = f.library->profiles().front().id;
  ASSERT_EQ(f.await(f.library->updateNativeNodes(id, {socks_node("Tokyo", tokyo), socks_node("Osaka", osaka)})), true);
  EXPECT_EQ(f.library->profileMessage().value_or(""), "Native nodes updated.");

  ASSERT_TRUE(f.connect()) << f.model->state().failureText;
  EXPECT_EQ(f.offered(), (std::vector<std::string>{"Tokyo", "Osaka", "DIRECT"}));

  EXPECT_EQ(f.await(f.library->updateNativeNodes(id, {socks_node("Osaka", osaka), socks_node("Seoul", seoul)})), false);
  EXPECT_EQ(f.library->profileMessage().value_or(""), "Stop the secure connection before changing profiles.");
  EXPECT_EQ(f.offered(), (std::vector<std::string>{"Tokyo", "Osaka", "DIRECT"}));

  ASSERT_TRUE(f.disconnect());
  ASSERT_EQ(f.await(f.library->updateNativeNodes(id, {socks_node("Osaka", osaka), socks_node("Seoul", seoul)})), true);
  EXPECT_EQ(f.library->profileMessage().value_or(""), "Native nodes updated.");
  ASSERT_TRUE(f.connect()) << f.model->state().failureText;
  EXPECT_EQ(f.offered(), (std::vector<std::string>{"Osaka", "Seoul", "DIRECT"}));
  EXPECT_TRUE(f.disconnect());
}

// Serves `bytes` bytes to the first client of `server`, then closes.
std::thread serve_once(const LocalServer& server, std::size_t bytes) {
  return std::thread([fd = server.fd, bytes] {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 120000) != 1) return;  // nobody came: the test fails on its own
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) return;
    char request[4096];
    (void)::recv(client, request, sizeof request, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\nConnection: close\r\n\r\n";
    (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
      const auto n = ::send(client, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // An orderly end: what the client still sends is read, not reset.
    ::shutdown(client, SHUT_WR);
    while (::recv(client, request, sizeof request, 0) > 0) {
    }
    ::close(client);
  });
}

// A whole download through the engine's loopback HTTP proxy; answers the
// bytes received.
std::size_t download_through_proxy(std::uint16_t proxyPort, std::uint16_t serverPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(proxyPort);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  const std::string target = "127.0.0.1:" + std::to_string(serverPort);
  const std::string request = "GET http://" + target + "/file HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::size_t received = 0;
  char buffer[64 * 1024];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += static_cast<std::size_t>(n);
  ::close(fd);
  return received;
}

std::uint64_t downloaded_in_ledger(const TunnelManager& model) {
  std::uint64_t total = 0;
  for (const auto& [day, traffic] : model.statistics().ledger().days) total += traffic.total.downloadBytes;
  return total;
}

// The statistics' totals come from the engine's own byte counters: a
// download that opens and closes between two telemetry polls, and so never
// shows in a snapshot's connection list, still counts in full.
TEST(TrafficTotalsOverARealEngine, ADownloadBetweenTwoPollsCountsInTheTotals) {
  RealEngine f;
  LocalServer tokyo, web;
  ASSERT_TRUE(tokyo.port && web.port);
  const auto mixed = skarn::testing::free_port(), socks = skarn::testing::free_port();
  ASSERT_TRUE(mixed && socks && mixed != socks);
  f.await(f.model->prepare());
  f.model->setLocalProxyMixedPort(mixed);
  f.model->setLocalProxySOCKSPort(socks);
  f.model->setLocalProxyEnabled(true);
  ASSERT_TRUE(f.model->localProxySettings().loopbackProxyEnabled) << f.model->localProxySettingsMessage().value_or("");
  f.model->setTrafficStatisticsEnabled(true);
  ASSERT_EQ(f.await(f.library->createManualNode(socks_node("Tokyo", tokyo))), true);
  f.await(f.model->setRoutingMode(kit::RoutingMode::direct));
  ASSERT_TRUE(f.connect()) << f.model->state().failureText;
  f.model->stopTelemetryPolling();  // the test polls by hand

  f.await(f.model->telemetry().refreshTelemetry());
  const auto before = downloaded_in_ledger(*f.model);
  constexpr std::size_t kBody = 4 * 1024 * 1024;
  auto server = serve_once(web, kBody);
  std::size_t received = 0;
  // The loopback proxy starts with the engine, a moment after the connect.
  for (int attempt = 0; attempt < 100 && received == 0; ++attempt) {
    received = download_through_proxy(mixed, web.port);
    if (received == 0) run_until([] { return false; }, 100);
  }
  server.join();
  ASSERT_GT(received, kBody);
  // The next poll comes after the connection has ended (a moment for the
  // engine to see its end), so no snapshot ever listed it.
  run_until([] { return false; }, 300);
  f.await(f.model->telemetry().refreshTelemetry());
  EXPECT_GE(downloaded_in_ledger(*f.model) - before, kBody);
  EXPECT_TRUE(f.disconnect());
}

}  // namespace
}  // namespace app
