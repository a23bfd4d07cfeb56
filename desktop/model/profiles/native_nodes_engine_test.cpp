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
#include <QProcess>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "desktop/model/profiles/profile_library.h"
#include "desktop/model/provider/json_provider_preferences.h"
#include "desktop/model/provider/provider_supervisor.h"
#include "desktop/model/runtime/qt_scheduler.h"
#include "desktop/model/runtime/qt_test_support.h"
#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/selection/proxy_view_values.h"
#include "desktop/model/statistics/traffic_statistics_model.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/kit_runtime_resources.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "kit/core/testing.h"
#include "kit/net/https_client.h"
#include "kit/profiles/vesk_node_profile_compiler.h"
#include "skarn-lib/common/testing/free_port.h"
#include "skarn-lib/common/testing/wait_for_tcp.h"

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
    // Work still on the pool (a latency probe the test did not wait for)
    // posts its result to this scheduler: it finishes first.
    run_until([] { return pool_work_in_flight() == 0; }, 60000);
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

// Sends `head` and `bytes` bytes of body to a client whose request was
// read, then ends the connection.
void answer_and_close(int client, const std::string& head, std::size_t bytes) {
  (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk(64 * 1024, 'x');
  for (std::size_t sent = 0; sent < bytes;) {
    const auto n = ::send(client, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // An orderly end: what the client still sends is read, not reset.
  ::shutdown(client, SHUT_WR);
  char rest[4096];
  while (::recv(client, rest, sizeof rest, 0) > 0) {
  }
  ::close(client);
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
    answer_and_close(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\nConnection: close\r\n\r\n",
                     bytes);
  });
}

// A TCP connection to a loopback port; -1 when it fails.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A whole download through the engine's loopback HTTP proxy; answers the
// bytes received.
std::size_t download_through_proxy(std::uint16_t proxyPort, std::uint16_t serverPort) {
  const int fd = connect_loopback(proxyPort);
  if (fd < 0) return 0;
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

// An HTTP origin on a free loopback port for as long as it lives: every
// request is answered, "/generate_204" with an empty 204, anything else
// with `body` bytes.
struct LocalOrigin {
  LocalServer server;
  std::size_t body = 4 * 1024 * 1024;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> clients;
  std::thread acceptor;
  LocalOrigin() {
    acceptor = std::thread([this] {
      while (!stopping) {
        pollfd ready{server.fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) continue;
        const int client = ::accept(server.fd, nullptr, nullptr);
        if (client >= 0) clients.emplace_back([this, client] { answer(client); });
      }
    });
  }
  ~LocalOrigin() {
    stopping = true;
    acceptor.join();
    for (auto& t : clients) t.join();
  }
  void answer(int client) {
    char request[4096];
    const auto n = ::recv(client, request, sizeof request, 0);
    const bool check = n > 0 && std::string(request, static_cast<std::size_t>(n)).find("/generate_204") != std::string::npos;
    if (check) {
      answer_and_close(client, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 0);
    } else {
      answer_and_close(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\nConnection: close\r\n\r\n",
                       body);
    }
  }
};

// A download through the loopback HTTP proxy that reads at most
// `bytesPerSecond` (none: as fast as it can); `received` grows as it reads.
std::size_t paced_download(std::uint16_t proxyPort, std::uint16_t serverPort, std::optional<std::size_t> bytesPerSecond,
                           std::atomic<std::size_t>& received, const std::atomic<bool>& stop) {
  const int fd = connect_loopback(proxyPort);
  if (fd < 0) return 0;
  if (bytesPerSecond) {
    // A small window, as a slow reader's kernel keeps it.
    int small = 16 * 1024;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  // Through a tunnel, as a client of an https site asks for one.
  const std::string target = "127.0.0.1:" + std::to_string(serverPort);
  const std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  (void)::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::recv(fd, buffer, 1, 0);
    if (n <= 0) {
      ::close(fd);
      return 0;
    }
    head.append(buffer, 1);
  }
  if (head.find(" 200") == std::string::npos) {
    ::close(fd);
    return 0;
  }
  const std::string request = "GET /file HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const auto started = std::chrono::steady_clock::now();
  while (!stop) {
    if (bytesPerSecond) {
      const auto due = started + std::chrono::microseconds(received * 1'000'000 / *bytesPerSecond);
      std::this_thread::sleep_until(due);
    }
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return received;
}

// A profile with a node on a closed port ahead of DIRECT in a fallback
// group that carries every connection, a select group of DIRECT and a live
// SOCKS5 node, and the loopback proxy, imported and made active.
struct GroupsOverARealEngine {
  RealEngine f;
  LocalOrigin origin;
  std::uint16_t closed = 0, mixed = 0;
  QProcess socks;
  std::uint16_t socksPort = 0;

  bool start() {
    {
      LocalServer gone;
      closed = gone.port;
    }
    mixed = static_cast<std::uint16_t>(skarn::testing::free_port());
    socksPort = static_cast<std::uint16_t>(skarn::testing::free_port());
    socks.start("microsocks", {"-i", "127.0.0.1", "-p", QString::number(socksPort)});
    if (!socks.waitForStarted(10000)) return false;
    // Started is not listening: a node probed before it listens has no
    // figure, and "Fastest" would rightly pass it over.
    if (!skarn::testing::wait_for_tcp(socksPort, 30000)) return false;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.server.port) + "/generate_204";
    const std::string yaml = "proxies:\n  - {name: Dead SOCKS, type: socks5, server: 127.0.0.1, port: " +
                             std::to_string(closed) + "}\n  - {name: Node, type: socks5, server: 127.0.0.1, port: " +
                             std::to_string(socksPort) +
                             "}\nproxy-groups:\n  - {name: Backup, type: fallback, proxies: [Dead SOCKS, DIRECT], url: '" +
                             url + "', interval: 0}\n  - {name: Proxy, type: select, proxies: [DIRECT, Node], url: '" + url +
                             "'}\nrules:\n  - MATCH,Backup\n";
    const auto file = f.dir.path() / "groups.yaml";
    std::ofstream(file) << yaml;
    f.await(f.model->prepare());
    f.model->setLocalProxyMixedPort(mixed);
    f.model->setLocalProxySOCKSPort(static_cast<std::uint16_t>(skarn::testing::free_port()));
    f.model->setLocalProxyEnabled(true);
    f.library->importProfile(file);
    if (!run_until([&] { return !f.model->operations().isImportingProfile && f.model->activeProfile(); })) return false;
    return f.connect();
  }
  ~GroupsOverARealEngine() {
    if (socks.state() != QProcess::NotRunning) {
      socks.terminate();
      socks.waitForFinished(5000);
    }
  }
  std::optional<std::string> current(const std::string& group) {
    const auto& selections = f.model->selection().proxySelections();
    auto it = selections.find(group);
    return it == selections.end() ? std::nullopt : it->second.selected;
  }
  kit::NetworkTelemetrySnapshot telemetry() {
    auto client = ProviderMessageClient::guarded(*f.model);
    auto answer = f.await(client.telemetry(64));
    return answer && answer->ok() ? **answer : kit::NetworkTelemetrySnapshot{};
  }
};

// The node shown is the node used: the fallback group's current node is
// the member the engine reports, it leaves the dead node once a check
// through it fails, and the group's test counts DIRECT's answer.
TEST(GroupsOverARealEngine, TheFallbackGroupShowsTheMemberThatCarriesItsTraffic) {
  GroupsOverARealEngine g;
  ASSERT_TRUE(g.start()) << g.f.model->state().failureText << g.f.library->profileMessage().value_or("");
  ASSERT_TRUE(run_until([&] { return g.current("Backup").has_value(); }, 30000));
  EXPECT_EQ(g.current("Backup"), "Dead SOCKS");  // nothing tested it yet

  g.f.await(g.f.model->latency().testLatency("Backup"));
  EXPECT_EQ(g.current("Backup"), "DIRECT");
  const auto& messages = g.f.model->selection().proxySelectionMessages();
  EXPECT_EQ(messages.count("Backup"), 0u) << messages.at("Backup");
  EXPECT_TRUE(g.f.disconnect());
}

// "Fastest" picks among the members with a measured figure: the SOCKS node,
// not DIRECT, which the engine reaches quicker but the user sees no figure
// for.
TEST(GroupsOverARealEngine, TheFastestChoiceTakesAMeasuredNodeOverDirect) {
  GroupsOverARealEngine g;
  ASSERT_TRUE(g.start()) << g.f.model->state().failureText << g.f.library->profileMessage().value_or("");
  const auto* proxy = selection_policy::find_group(*g.f.model->activeProfileSummary(), "Proxy");
  ASSERT_TRUE(proxy);
  auto chosen = g.f.await(g.f.model->selection().runAutomaticRouteSelection(
      *proxy, ProviderMessageClient::guarded(*g.f.model), std::nullopt));
  ASSERT_TRUE(chosen && chosen->ok()) << (chosen ? chosen->error().code : "no answer");
  EXPECT_EQ((*chosen)->selected, "Node");
  EXPECT_TRUE(g.f.disconnect());
}

// Every figure exact: a connection that leaves through the fallback group's
// DIRECT is direct; a slow reader's rate and row count what it received,
// not what the engine read ahead; a finished download is in the total and
// in every split, and the total starts when recording starts.
TEST(GroupsOverARealEngine, FiguresCountWhatTheClientReceived) {
  GroupsOverARealEngine g;
  ASSERT_TRUE(g.start()) << g.f.model->state().failureText << g.f.library->profileMessage().value_or("");
  g.f.model->stopTelemetryPolling();  // the test polls by hand

  // Before recording: a whole download (the loopback proxy comes up a
  // moment after the connect).
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> early{0};
  for (int attempt = 0; attempt < 100 && early == 0; ++attempt) {
    paced_download(g.mixed, g.origin.server.port, std::nullopt, early, stop);
    if (early == 0) run_until([] { return false; }, 100);
  }
  ASSERT_GT(early.load(), g.origin.body);
  // The engine counts what the client took a moment after it took it.
  ASSERT_TRUE(run_until([&] { return g.telemetry().downloadTotal >= g.origin.body; }, 20000));
  g.f.model->setTrafficStatisticsEnabled(true);
  g.f.model->stopTelemetryPolling();
  g.f.await(g.f.model->telemetry().refreshTelemetry());

  constexpr std::size_t kLimit = 256 * 1024;
  std::atomic<std::size_t> slow{0};
  std::thread reader([&] { paced_download(g.mixed, g.origin.server.port, kLimit, slow, stop); });
  // The model's rate: the growth of the engine's counters between two polls.
  run_until([] { return false; }, 1500);
  g.f.await(g.f.model->telemetry().refreshTelemetry());
  run_until([] { return false; }, 2000);
  g.f.await(g.f.model->telemetry().refreshTelemetry());
  const auto rate = g.f.model->telemetry().snapshot().downloadRate;
  const auto during = g.telemetry();
  const std::size_t receivedThen = slow;
  stop = true;
  reader.join();
  ASSERT_EQ(during.connections.size(), 1u);
  const auto& row = during.connections.front();
  EXPECT_EQ(row.chain, "Backup \u2192 DIRECT");
  EXPECT_EQ(classify_outlet(row.chain).kind, ConnectionOutlet::Kind::direct);
  // The row holds what reached the client (give or take its small window),
  // not the megabytes the origin sent at once.
  EXPECT_LT(row.downloadBytes, receivedThen + 256 * 1024) << "received " << receivedThen;
  EXPECT_GT(rate, kLimit * 8 / 10);
  EXPECT_LT(rate, kLimit * 12 / 10);

  // A whole download while recording, ended before the next poll.
  stop = false;
  std::atomic<std::size_t> whole{0};
  paced_download(g.mixed, g.origin.server.port, std::nullopt, whole, stop);
  ASSERT_GT(whole.load(), g.origin.body);
  // The next poll comes after the connection has ended, so no snapshot
  // ever listed it.
  ASSERT_TRUE(run_until([&] { return g.telemetry().connections.empty(); }, 20000));
  g.f.await(g.f.model->telemetry().refreshTelemetry());
  kit::TrafficDay counted;
  for (const auto& [day, traffic] : g.f.model->statistics().ledger().days) counted += traffic;
  EXPECT_GE(counted.total.downloadBytes, g.origin.body);
  // Neither the download before recording nor the slow one's read-ahead.
  EXPECT_LT(counted.total.downloadBytes, g.origin.body + receivedThen + 2 * 1024 * 1024);
  auto sum = [](const std::map<std::string, kit::TrafficVolume>& split) {
    kit::TrafficVolume out;
    for (const auto& [key, volume] : split) out += volume;
    return out;
  };
  EXPECT_EQ(sum(counted.apps), counted.total);
  EXPECT_EQ(sum(counted.nodes), counted.total);
  EXPECT_EQ(counted.nodes.count("DIRECT"), 1u);
  EXPECT_TRUE(g.f.disconnect());
}

}  // namespace
}  // namespace app
