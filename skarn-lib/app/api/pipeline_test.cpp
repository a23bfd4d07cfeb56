// The request pipeline over the real route table, without sockets: routing,
// access, CORS, the readers' refusals, the dashboard paths and the status
// answers.
#include "skarn-lib/app/api/pipeline.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "skarn-lib/app/api/dashboard_files.h"
#include "skarn-lib/app/api/dns_handlers.h"
#include "skarn-lib/app/api/flow_handlers.h"
#include "skarn-lib/app/api/log_broadcast.h"
#include "skarn-lib/app/api/proxy_handlers.h"
#include "skarn-lib/app/api/request_readers.h"
#include "skarn-lib/app/api/routes.h"
#include "skarn-lib/app/api/status_handlers.h"
#include "skarn-lib/app/outbound/testing/fixed_outbound_manager.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"

namespace skarn::app::api {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "s3cret";

// Gives each test a fresh directory tree, context and route table, and sends requests straight
// into Pipeline::handle. The table is built from context_ in SetUp, so a test that replaces a
// member of context_ afterwards builds the routes again; changes made inside a shared object, such
// as the statistics, need no rebuild.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process share the path, so they must run one after another; clearing it first removes what
    // an interrupted run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("skarn-api-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ui" / "assets");
    fs::create_directories(dir_ / "outside");
    write(dir_ / "ui" / "index.html", "<html>dash</html>");
    write(dir_ / "ui" / "assets" / "app.js", "fetch('/version')");
    // Two files that exist outside the dashboard root: one behind the escape link and one beside
    // the root. They have to be real, since a 404 for a file that does not exist would say nothing
    // about confinement. The one beside the root also serves as an existing config file in the
    // reload test.
    write(dir_ / "outside" / "x", "secret file");
    write(dir_ / "x", "secret file");
    fs::create_symlink(dir_ / "outside", dir_ / "ui" / "escape");

    context_.working_dir = dir_;
    // A relative directory, found under working_dir. It has to be set before build_routes, because
    // without it there are no dashboard routes.
    context_.settings.external_ui = "ui";
    context_.statistics = dispatcher::StatisticsManager::create_without_ticker();
    context_.outbound_manager = outbound::testing::FixedOutboundManager::create();
    context_.cache = profile::CacheFile::load(dir_ / "cache.db", true);
    routes_ = build_routes(context_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

  // A pipeline as the TCP listener has it. The one origin list feeds both the CORS policy and the
  // access check, which also accepts the hosts of those origins when there is no secret. Passing
  // no list differs from passing an empty one: no list allows any origin.
  Pipeline tcp(std::optional<std::vector<std::string>> origins = std::nullopt,
               std::optional<std::string> secret = std::string(kSecret)) {
    return Pipeline(routes_, CorsPolicy::build(origins), AccessCheck(std::move(secret), origins));
  }
  Pipeline ipc() { return Pipeline(routes_, CorsPolicy::build(std::nullopt), std::nullopt); }

  // Runs one request to its answer on ioc_. Other coroutines on that context can advance
  // meanwhile, which the reload test depends on: its task has to pick up the request while the
  // handler waits. Headers are added rather than set, so a name given twice really arrives twice.
  Response call(const Pipeline& p, std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    for (auto& [n, v] : headers) r.headers.add(n, v);
    r.body = std::move(body);
    return runtime::sync_wait(ioc_, p.handle(std::move(r)));
  }
  static std::string header(const Response& r, std::string_view name) {
    return std::string(r.headers.get(name).value_or("<none>"));
  }

  boost::asio::io_context ioc_;
  fs::path dir_;
  ApiContext context_;
  std::shared_ptr<const RouteTable> routes_;
};

const std::pair<std::string, std::string> kBearer{"authorization", "Bearer s3cret"};
// A complete handshake. The stream test replaces the key through index 2, so the order of the
// entries matters.
const std::vector<std::pair<std::string, std::string>> kUpgrade{{"upgrade", "websocket"},
                                                                {"connection", "Upgrade"},
                                                                {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                                {"sec-websocket-version", "13"}};

// The sending side of a stream as a test sees it: keeps every frame it is
// given and fails each send after the first `accept`.
class RecordingSink final : public TextFrameSink {
 public:
  explicit RecordingSink(std::size_t accept) : accept_(accept) {}
  boost::asio::awaitable<boost::system::error_code> send(std::string text) override {
    // Recorded before the count is compared, so the refused frame is kept as well. With accept 0
    // the first send leaves one frame and fails; with accept 2 the third is recorded and fails.
    frames.push_back(std::move(text));
    if (frames.size() > accept_) co_return boost::asio::error::broken_pipe;
    co_return boost::system::error_code{};
  }
  std::vector<std::string> frames;

 private:
  std::size_t accept_;
};

TEST_F(PipelineTest, AuthenticationOnTheTcpListenerOnly) {
  auto p = tcp();
  // The status tells which stage answered. A 401 is the access check; 404 and 405 come from the
  // router and need no credentials. The 400 rows have passed the check through their bearer header
  // and are refused later by the stream, because they bring no sec-websocket-key. A repeated token
  // parameter is not accepted, and WebSocket in mixed case is enough for the URI rewrite but not
  // for a query token. Dashboard paths are expected to answer without credentials.
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  } cases[] = {
      {"GET", "/version", {}, 401},
      {"GET", "/version", {kBearer}, 200},
      {"GET", "/version", {{"authorization", "bearer s3cret"}}, 401},
      {"GET", "/version", {{"authorization", "Bearer  s3cret"}}, 401},
      {"GET", "/version", {{"authorization", "Bearer s3cre"}}, 401},
      {"GET", "/version?token=s3cret", {}, 401},  // the token counts on upgrades only
      {"GET", "/ws/logs?token=s3cret", kUpgrade, 101},
      {"GET", "/ws/logs?token=s3cret&token=s3cret", kUpgrade, 401},
      {"GET", "/ws/logs?token=s3cret&token=s3cret", {{"upgrade", "websocket"}, {"connection", "Upgrade"}, kBearer}, 400},
      {"GET", "/ws/logs?token=wrong", {{"upgrade", "websocket"}, {"connection", "Upgrade"}, kBearer}, 400},
      {"GET", "/ws/memory?interval=5&token=s3cret", kUpgrade, 101},
      {"GET", "/ws/logs?token=s3cret", {{"upgrade", "WebSocket"}, {"connection", "Upgrade"}}, 401},
      {"GET", "/logs?token=s3cret", {{"upgrade", "WebSocket"}, {"connection", "Upgrade"}}, 401},  // rewritten, still refused
      {"GET", "/nothing", {{"authorization", "Bearer wrong"}}, 404},
      {"GET", "/uix", {}, 404},
      {"GET", "/ui", {}, 303},
      {"GET", "/ui/index.html", {}, 200},
      {"POST", "/version", {}, 405},  // the router's answer is not authenticated
  };
  for (const auto& c : cases) {
    auto r = call(p, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (r.status == 401) {
      // handle() returns the refusal before layered() runs, so the CORS layer has no chance to add
      // its headers.
      EXPECT_EQ(r.body, "unauthorized");
      EXPECT_FALSE(r.headers.contains("content-type"));
      EXPECT_FALSE(r.headers.contains("access-control-allow-origin"));
    }
  }
  EXPECT_EQ(call(ipc(), "GET", "/version").status, 200);  // the socket needs no credentials
}

TEST_F(PipelineTest, RouterAnswers) {
  auto p = ipc();
  auto r = call(p, "POST", "/version");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(header(r, "allow"), "GET,HEAD");
  EXPECT_TRUE(r.body.empty());
  r = call(p, "GET", "/restart");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(header(r, "allow"), "POST");
  r = call(p, "PATCH", "/proxies/GLOBAL");
  EXPECT_EQ(header(r, "allow"), "GET,HEAD,PUT");
  EXPECT_EQ(call(p, "GET", "/proxies/").status, 404);
  EXPECT_EQ(call(p, "GET", "/providers/nothing").status, 404);
  EXPECT_EQ(call(p, "HEAD", "/version").status, 200);
  // Literal segments win over parameters.
  EXPECT_EQ(call(p, "GET", "/providers/proxies/p/healthcheck").body, "proxy provider p not found");
  // The bodies show which route answered. Here the parameter also arrives decoded: r%20x is looked
  // up as r x.
  EXPECT_EQ(call(p, "GET", "/providers/rules/r%20x/rules").body, "rule provider r x not found");
}

TEST_F(PipelineTest, CorsPreflightAndDecoration) {
  auto p = tcp(std::vector<std::string>{"http://allowed.test:8080"});
  // layered() answers OPTIONS before it looks at the match, so a path without a route gets the
  // same preflight answer as a real one. No bearer header is sent, since the access check runs for
  // matched routes and OPTIONS matches none here.
  for (std::string target : {"/configs", "/no/such/path"}) {
    for (bool with_origin : {true, false}) {
      std::vector<std::pair<std::string, std::string>> h;
      if (with_origin) h = {{"origin", "http://allowed.test:8080"}, {"access-control-request-method", "DELETE"}};
      auto r = call(p, "OPTIONS", target, h);
      EXPECT_EQ(r.status, 200) << target;
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(header(r, "access-control-allow-methods"), "GET,POST,PUT,PATCH");
      EXPECT_EQ(header(r, "access-control-allow-headers"), "authorization,content-type");
      EXPECT_EQ(header(r, "vary"), "origin, access-control-request-method, access-control-request-headers");
      EXPECT_EQ(header(r, "access-control-allow-origin"), with_origin ? "http://allowed.test:8080" : "<none>");
    }
  }
  // The dashboard routes lie outside the CORS layer.
  auto ui = call(p, "OPTIONS", "/ui");
  EXPECT_EQ(ui.status, 405);
  EXPECT_EQ(call(p, "OPTIONS", "/ui/index.html").status, 405);

  // An origin outside the list is not refused. The request is served as usual and the allow-origin
  // header is left out, which makes a browser withhold the answer from the page; vary is set
  // either way.
  auto r = call(p, "GET", "/version", {kBearer, {"origin", "http://other.test"}});
  EXPECT_EQ(header(r, "access-control-allow-origin"), "<none>");
  EXPECT_EQ(header(r, "vary"), "origin, access-control-request-method, access-control-request-headers");
  r = call(tcp(), "GET", "/version", {kBearer, {"origin", "http://other.test"}});
  EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
}

TEST_F(PipelineTest, CorsOriginListWarnings) {
  // Blanks around the star are trimmed, and a star listed with another origin wins, leaving none
  // kept. An origin with a control byte is dropped with a warning while its neighbour stays. An
  // empty list means no origin at all and is silent. The hex escape ends at the dot, so it stands
  // for the single byte 0x01.
  struct Case {
    std::vector<std::string> origins;
    bool any;
    std::size_t kept;
    std::string warning;
  } cases[] = {
      {{" * "}, true, 0, ""},
      {{"*", "http://a.test"}, true, 0, "CORS origin '*' enables all origins; ignoring additional configured origins"},
      {{"http://a.test", std::string("http://b\x01.test")}, false, 1,
       "ignored invalid CORS origin 'http://b\x01.test': failed to parse header value"},
      {{}, false, 0, ""},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    auto policy = CorsPolicy::build(c.origins);
    EXPECT_EQ(policy.any(), c.any);
    EXPECT_EQ(policy.origins().size(), c.kept);
    if (c.warning.empty()) {
      EXPECT_TRUE(capture->lines().empty());
    } else {
      EXPECT_TRUE(capture->has(c.warning));
    }
  }
}

TEST_F(PipelineTest, HostGuardWithoutSecret) {
  auto p = tcp(std::vector<std::string>{"http://dash.example:8080"}, std::nullopt);
  // No request in this table carries credentials, so the Host value alone decides. Loopback names
  // and addresses pass, as do other IP literals and the host of a configured origin; the port is
  // ignored, since the origin says 8080 and the request 9090. The comparison ignores case and
  // takes the whole name, so a name that merely begins with localhost is still refused.
  struct Case {
    std::string host;
    unsigned status;
  } cases[] = {{"127.0.0.1:9090", 200}, {"[::1]:9090", 200},       {"localhost:9090", 200},
               {"LOCALHOST", 200},      {"dash.example:9090", 200}, {"192.168.1.5", 200},
               {"evil.example:9090", 403}, {"localhost.evil.example", 403}};
  for (const auto& c : cases) {
    EXPECT_EQ(call(p, "GET", "/version", {{"host", c.host}}).status, c.status) << c.host;
  }
  // With a secret the guard steps back: the secret decides.
  EXPECT_EQ(call(tcp(), "GET", "/version", {{"host", "evil.example"}, kBearer}).status, 200);
}

TEST_F(PipelineTest, WebSocketUriRewrite) {
  // Trailing slashes are removed before the prefix is added, so / shrinks to nothing and becomes
  // /ws rather than /ws/. The query is carried over unchanged. A path already under /ws is left
  // alone, and so is a request that fails the upgrade test, as the last two rows do.
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string rewritten;
  } cases[] = {
      {"/connections/?interval=2", {{"connection", "keep-alive, Upgrade"}, {"upgrade", "WebSocket"}}, "/ws/connections?interval=2"},
      {"/logs?token=abc", {{"connection", "upgrade"}, {"upgrade", "websocket"}}, "/ws/logs?token=abc"},
      {"/", {{"connection", "upgrade"}, {"upgrade", "websocket"}}, "/ws"},
      {"/ws", {{"connection", "upgrade"}, {"upgrade", "websocket"}}, "/ws"},
      {"/ws/logs", {{"connection", "upgrade"}, {"upgrade", "websocket"}}, "/ws/logs"},
      {"/logs", {{"upgrade", "websocket"}}, "/logs"},                               // no connection header
      {"/logs", {{"connection", "upgrade"}, {"upgrade", " websocket"}}, "/logs"},  // blanks are not removed
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.target = c.target;
    for (auto& [n, v] : c.headers) r.headers.add(n, v);
    // The row with token=abc is rewritten, so it reaches the debug line that would show the token
    // if it were logged as it stands.
    log::ScopedCapture capture;
    rewrite_websocket_uri(r);
    EXPECT_EQ(r.target, c.rewritten) << c.target;
    EXPECT_FALSE(capture->contains("abc")) << "the token must not be logged";
  }
  EXPECT_EQ(redact_token("/ws/logs?level=info&token=abc"), "/ws/logs?level=info&token=<redacted>");
}

TEST_F(PipelineTest, StatusRoutes) {
  auto p = ipc();
  EXPECT_EQ(call(p, "GET", "/").body, R"({"hello":"skarn-rs"})");
  auto v = call(p, "GET", "/version");
  EXPECT_EQ(v.body, R"({"meta":true,"version":"0.10.8"})");
  EXPECT_EQ(header(v, "content-type"), "application/json");
  // ordered_json keeps the order of the document, so begin() is the first member as sent; plain
  // json would sort the keys and hide a change of order.
  auto m = nlohmann::ordered_json::parse(call(p, "GET", "/memory").body);
  EXPECT_EQ(m.begin().key(), "inuse");
  EXPECT_GT(m["inuse"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(m["oslimit"], 0);
  auto restart = call(p, "POST", "/restart");
  EXPECT_EQ(restart.status, 403);
  EXPECT_EQ(restart.body, "process restart is unavailable in embedded mode");
  EXPECT_EQ(header(restart, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(call(p, "GET", "/user-stats").body, "{}");

  std::map<std::string, dispatcher::UserTraffic> users{{"bob", {1, 2}}, {"alice", {3, 4}}, {"idle", {0, 0}}};
  // Each pair is upload, then download, so 1 and 2 come out as upload 1 and download 2. Users are
  // sorted by name, and one with no traffic in either direction is left out.
  EXPECT_EQ(user_stats_json(users), R"({"alice":{"download":4,"upload":3},"bob":{"download":2,"upload":1}})");

  auto c = nlohmann::ordered_json::parse(call(p, "GET", "/connections?interval=7").body_text());
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"downloadTotal", "uploadTotal", "connections", "memory"}));
  EXPECT_EQ(call(p, "GET", "/connections?interval=abc").body,
            "Failed to deserialize query string: invalid digit found in string");
  EXPECT_EQ(call(p, "GET", "/connections?interval=1&interval=2").status, 400);
  // An id may come without hyphens and is echoed in the hyphenated form. No connection exists in
  // this test, so closing an unknown id counts as success, while a malformed id is refused.
  EXPECT_EQ(call(p, "DELETE", "/connections/00000000000000000000000000000000").body,
            "connection 00000000-0000-0000-0000-000000000000 closed");
  EXPECT_EQ(call(p, "DELETE", "/connections/not-a-uuid").status, 400);
  EXPECT_EQ(call(p, "DELETE", "/connections").body, "all connections closed");
}

// Live connections grouped by host text, port and network; the busiest
// groups first; the query limits and refusals.
TEST_F(PipelineTest, FlowsGroupAndRankConnections) {
  auto& stats = *context_.statistics;
  std::uint8_t next_id = 1;
  auto add = [&](std::string host, std::uint16_t port, session::Network network, std::string source,
                 std::uint64_t up, std::uint64_t down, std::optional<std::string> country = std::nullopt,
                 std::string rule = "") {
    auto t = std::make_shared<dispatcher::TrackerInfo>();
    t->id.data[15] = next_id++;
    t->session.network = network;
    t->session.destination = session::SocksAddr::try_from_host_port(std::move(host), port).value();
    t->session.source = session::SocketAddr(boost::asio::ip::make_address(source), 40000);
    t->session.country = std::move(country);
    t->upload = up;
    t->download = down;
    t->rule = std::move(rule);
    t->chain = std::make_shared<proxy::ProxyChain>(std::vector<std::string>{"DIRECT"});
    // next_id has already moved on when this runs, so the value 2 means the first connection. It
    // starts 120 ms after the whole second and the others exactly on it, which makes it the latest
    // and explains the .120 in lastSeen below.
    t->start = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645)) +
               std::chrono::milliseconds(next_id == 2 ? 120 : 0);
    stats.insert(t, std::make_shared<dispatcher::CloseNotice>());
    return t->id;
  };
  add("example.org", 443, session::Network::Tcp, "10.0.0.1", 10, 20, "SE");
  add("example.org", 443, session::Network::Tcp, "10.0.0.2", 1, 1);
  add("example.org", 443, session::Network::Tcp, "10.0.0.1", 100, 0, std::nullopt, "MATCH");
  add("example.org", 443, session::Network::Udp, "10.0.0.1", 5, 5);
  add("192.0.2.1", 443, session::Network::Tcp, "10.0.0.1", 1, 0);

  // The first three connections share host, port and network and form one group: upload 10+1+100 =
  // 111, download 20+1+0 = 21, together 132 bytes. The UDP one stands alone with 10 bytes and the
  // plain address with 1, so the ranking is 132, 10, 1.
  auto flows = collect_flows(stats, 20, true);
  ASSERT_EQ(flows.size(), 3u);
  const FlowRecord& tcp = flows[0];
  EXPECT_EQ(tcp.protocol, "tcp");
  EXPECT_EQ(tcp.src_ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(std::tie(tcp.conn_count, tcp.active_count, tcp.closed_count), std::make_tuple(3u, 3u, 0u));
  EXPECT_EQ(std::tie(tcp.upload_total, tcp.download_total, tcp.bytes_total), std::make_tuple(111u, 21u, 132u));
  // One connection in the group has a rule and another the country; blanks in the rest do not
  // erase them.
  EXPECT_EQ(tcp.rule, "MATCH");
  EXPECT_EQ(tcp.country, "SE");
  auto j = tcp.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dstHost", "dstPort", "protocol", "srcIps", "connCount", "activeCount",
                                            "closedCount", "uploadTotal", "downloadTotal", "bytesTotal", "rule",
                                            "rulePayload", "chains", "country", "asn", "lastSeen"}));
  EXPECT_EQ(j["lastSeen"], "2024-01-02T03:04:05.120Z");
  EXPECT_EQ(j["asn"], nullptr);
  EXPECT_EQ(j["chains"], nlohmann::ordered_json::array({"DIRECT"}));
  EXPECT_EQ(flows[1].protocol, "udp");
  EXPECT_EQ(flows[2].dst_host, "192.0.2.1");
  EXPECT_EQ(flows[2].to_json()["country"], nullptr);

  // The limit is held between 1 and 500: 0 becomes 1, 1000 becomes 500, and none given means 20.
  EXPECT_EQ(std::vector<std::size_t>({flow_top(0), flow_top(1000), flow_top(std::nullopt)}),
            (std::vector<std::size_t>{1, 500, 20}));

  auto p = ipc();
  EXPECT_EQ(nlohmann::json::parse(call(p, "GET", "/flows?top=0").body).size(), 1u);
  EXPECT_EQ(call(p, "GET", "/flows?group_by=host").body, call(p, "GET", "/flows").body);
  auto closed = nlohmann::json::parse(call(p, "GET", "/flows?include_closed=false").body);
  for (const auto& f : closed) EXPECT_EQ(f["closedCount"], 0);
  EXPECT_EQ(call(p, "GET", "/flows?include_closed=yes").status, 400);
  EXPECT_EQ(call(p, "GET", "/flows?top=-1").status, 400);
  EXPECT_EQ(stats.close_all(), 5u);
  // The closed ones still count, as closed, unless left out.
  auto after = collect_flows(stats, 20, true);
  // Closing moves the three connections from active to closed and keeps their byte totals, so the
  // group stays first.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(std::tie(after[0].conn_count, after[0].active_count, after[0].closed_count),
            std::make_tuple(3u, 0u, 3u));
  EXPECT_EQ(after[0].bytes_total, 132u);
  EXPECT_EQ(call(p, "GET", "/flows?include_closed=false").body, "[]");
}

// Every stream refuses what is not an upgrade the same way, reads its query
// only after the upgrade check, and sends its first frame at once; a failed
// send ends the stream with its route's text.
TEST_F(PipelineTest, LiveStreamsRefuseThenSendAtOnce) {
  auto p = ipc();
  // The last two paths have no /ws prefix. They are not rewritten, since a plain GET is no
  // upgrade, and the same refusal shows that these routes lead to streams as well.
  for (const char* route : {"/ws/traffic", "/ws/memory", "/ws/logs", "/ws/connections", "/ws/flows", "/logs",
                            "/traffic"}) {
    auto plain = call(p, "GET", route);
    EXPECT_EQ(plain.status, 400) << route;
    EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'") << route;
    EXPECT_EQ(call(p, "HEAD", route).status, 405) << route;
  }
  auto bad = call(p, "GET", "/ws/memory?interval=abc", kUpgrade);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind("Failed to deserialize query string", 0), 0u) << bad.body;
  EXPECT_EQ(call(p, "GET", "/ws/flows?include_closed=maybe", kUpgrade).status, 400);
  EXPECT_EQ(call(p, "GET", "/ws/memory", {{"connection", "Upgrade"}, {"upgrade", "websocket"}}).body,
            "`Sec-WebSocket-Key` header missing");
  // The key is one 16-byte nonce in base64; anything else is refused.
  constexpr std::string_view kNotANonce = "`Sec-WebSocket-Key` header is not base64 of 16 bytes";
  // A second key is refused whether it equals the first or differs, since the count is what
  // matters.
  struct KeyCase {
    std::vector<std::string> keys;
    std::string_view refusal;
  } key_cases[] = {
      {{"not base64!"}, kNotANonce},
      {{"dGhlIHNhbXBsZSBub25jZQ"}, kNotANonce},
      {{"c2hvcnQ="}, kNotANonce},
      {{"dGhlIHNhbXBsZSBub25jZSE="}, kNotANonce},
      {{"dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZQ=="}, "`Sec-WebSocket-Key` header given more than once"},
      {{"dGhlIHNhbXBsZSBub25jZQ==", "AAAAAAAAAAAAAAAAAAAAAA=="}, "`Sec-WebSocket-Key` header given more than once"},
  };
  for (const auto& c : key_cases) {
    auto headers = kUpgrade;
    // Index 2 is the key in kUpgrade. Further keys are added under another spelling of the name,
    // so counting them relies on header names being compared without regard to case.
    headers[2].second = c.keys[0];
    for (std::size_t i = 1; i < c.keys.size(); ++i) headers.emplace_back("Sec-WebSocket-Key", c.keys[i]);
    auto refused = call(p, "GET", "/ws/memory", headers);
    EXPECT_EQ(refused.status, 400) << c.keys.size() << " " << c.keys[0];
    EXPECT_EQ(refused.body, c.refusal) << c.keys.size() << " " << c.keys[0];
  }

  // One connection gives the flow stream something to report; the check below needs an array with
  // one element to read its first key.
  auto t = std::make_shared<dispatcher::TrackerInfo>();
  t->session.destination = session::SocksAddr::try_from_host_port("example.org", 443).value();
  t->download = 7;
  context_.statistics->insert(t, std::make_shared<dispatcher::CloseNotice>());
  struct Case {
    std::string target;
    std::string first_key;  // of the first frame's document, or of its first element
    std::string ended;      // the line the failed send leaves
  } cases[] = {
      {"/ws/traffic", "down", "ws connection closed with error:"},
      {"/ws/memory?interval=0", "inuse", "ws connection closed with error:"},
      {"/ws/connections", "downloadTotal", "ws connection closed with error:"},
      {"/ws/flows?top=0", "dstHost", "ws/flows send error:"},
  };
  for (const auto& c : cases) {
    auto accepted = call(p, "GET", c.target, kUpgrade);
    ASSERT_EQ(accepted.status, 101) << c.target;
    ASSERT_TRUE(accepted.stream) << c.target;
    // Refusing the first send ends each stream after one recorded frame, and the refusal is what
    // leaves the line the case expects.
    RecordingSink sink(0);
    log::ScopedCapture capture;
    // The first tick does not wait for a period: the stream sends, and ends
    // on the refused send, running only work that is ready (a timer not yet
    // due is never waited for; a timer due at once fires within the idle
    // spins). Only a stall of a whole period could hide a stream that waits.
    bool ended = false;
    boost::asio::co_spawn(ioc_, accepted.stream(sink), [&](std::exception_ptr) { ended = true; });
    // An io_context that ran out of work stays stopped, and poll() would then return at once
    // without running anything, so it is restarted before it is used again.
    ioc_.restart();
    // Progress resets the counter, so the loop gives up after 1000 polls in a row that found
    // nothing ready, not after 1000 in total.
    for (int idle = 0; !ended && idle < 1000;) {
      if (ioc_.poll() > 0) {
        idle = 0;
      } else {
        ++idle;
        std::this_thread::yield();
      }
    }
    ASSERT_TRUE(ended) << c.target << ": the first frame waited for a period";
    ASSERT_EQ(sink.frames.size(), 1u) << c.target;
    auto doc = nlohmann::ordered_json::parse(sink.frames[0]);
    // The flow stream sends an array and the others an object, so the array is unwrapped to its
    // one element before the first key is read.
    if (doc.is_array()) {
      ASSERT_EQ(doc.size(), 1u) << c.target;
      doc = doc[0];
    }
    EXPECT_EQ(doc.begin().key(), c.first_key) << c.target;
    EXPECT_TRUE(capture->contains(c.ended)) << c.target;
    if (c.target == "/ws/memory?interval=0") EXPECT_EQ(doc["oslimit"], 0);
  }
  EXPECT_EQ(call(p, "GET", "/ws/flows", kUpgrade).upgrade_failure, "ws/flows upgrade error:");
  EXPECT_EQ(call(p, "GET", "/ws/memory", kUpgrade).upgrade_failure, "ws upgrade error:");
}

// The log stream: events published after it subscribed, as {"type","payload"};
// a subscriber that falls behind by more than the capacity is ended, not
// skipped forward; lines from another thread arrive on the stream's own
// executor; nobody subscribed costs nothing.
TEST_F(PipelineTest, LogStreamFollowsTheBroadcast) {
  // A queue of four is overrun by the burst of five below. The routes are built again because the
  // table from SetUp was made before this broadcast was in the context.
  auto logs = LogBroadcast::create(4);
  context_.logs = logs;
  routes_ = build_routes(context_);
  auto p = ipc();
  logs->publish(log::Level::Info, "before anybody listened");
  EXPECT_EQ(logs->subscriber_count(), 0u);

  auto accepted = call(p, "GET", "/ws/logs", kUpgrade);
  ASSERT_EQ(accepted.status, 101);
  // Two frames are accepted and a third would be recorded and refused, so a count that stays at
  // two means nothing more was sent.
  RecordingSink sink(2);
  bool ended = false;
  log::ScopedCapture capture;
  boost::asio::co_spawn(ioc_, accepted.stream(sink), [&](std::exception_ptr) { ended = true; });
  ioc_.restart();
  // Runs the stream up to its first wait, by which time it has subscribed. An event published
  // earlier is lost to it, like the one above.
  ioc_.poll();
  ASSERT_EQ(logs->subscriber_count(), 1u);
  // The loop does not turn between these publishes, so three events wait in a queue of four.
  // Joining before the next publish fixes their order.
  std::thread other([&] { logs->publish(log::Level::Warn, "from a host thread"); });
  other.join();
  logs->publish(log::Level::Off, std::string("not UTF-8: \xff"));  // skipped with a warning
  logs->publish(log::Level::Trace, "t");
  for (int i = 0; i < 100 && sink.frames.size() < 2; ++i) ioc_.run_one_for(std::chrono::milliseconds(20));
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[0], R"({"type":"warning","payload":"from a host thread"})");
  EXPECT_EQ(sink.frames[1], R"({"type":"trace","payload":"t"})");
  EXPECT_TRUE(capture->contains("Failed to serialize log event:"));

  // Five events without a turn of the loop: one more than the queue holds.
  for (int i = 0; i < 5; ++i) logs->publish(log::Level::Error, "burst");
  // Four events fill the queue; the fifth empties it and marks the subscription as lagged, so
  // next() returns nothing and none of the burst is sent.
  for (int i = 0; i < 100 && !ended; ++i) ioc_.run_one_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended);
  EXPECT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(logs->subscriber_count(), 0u);

  // A send that fails ends the stream with its warning.
  auto again = call(p, "GET", "/ws/logs", kUpgrade);
  RecordingSink refusing(0);
  ended = false;
  boost::asio::co_spawn(ioc_, again.stream(refusing), [&](std::exception_ptr) { ended = true; });
  ioc_.restart();
  // The stream has to subscribe before the event is published, or it would wait for one that had
  // already passed.
  ioc_.poll();
  logs->publish(log::Level::Info, "into a closed socket");
  for (int i = 0; i < 100 && !ended; ++i) ioc_.run_one_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(capture->contains("ws send error:"));

  // A closed broadcast ends a new stream at once.
  logs->close();
  auto late = call(p, "GET", "/ws/logs", kUpgrade);
  // Would record anything sent. sync_wait comes back because subscribing to a closed broadcast
  // yields a subscription that is already finished.
  RecordingSink none(3);
  runtime::sync_wait(ioc_, late.stream(none));
  EXPECT_TRUE(none.frames.empty());
}

TEST_F(PipelineTest, ProxiesAndTheJsonReaders) {
  auto p = ipc();
  auto all = nlohmann::json::parse(call(p, "GET", "/proxies").body)["proxies"];
  ASSERT_TRUE(all.contains("GLOBAL"));
  EXPECT_EQ(all["GLOBAL"]["type"], "Selector");
  EXPECT_EQ(all["GLOBAL"]["now"], "DIRECT");
  EXPECT_EQ(all["GLOBAL"]["all"], nlohmann::json({"DIRECT", "REJECT"}));
  EXPECT_EQ(all["DIRECT"]["type"], "Direct");
  EXPECT_EQ(all["DIRECT"]["id"], proxy_id("DIRECT"));
  // Version 5 of the ISO OID namespace: a known value.
  EXPECT_EQ(proxy_id("DIRECT").substr(14, 1), "5");
  EXPECT_EQ(call(p, "GET", "/proxies/nope").body, "proxy nope not found");
  EXPECT_EQ(call(p, "GET", "/group/nope/delay").body, "group nope not found");

  // The rows follow the reader's stages: content type (415), syntax (400), fields (422), and then
  // the selection itself (400 or 202). A request without a content type gets none added and stops
  // at 415, while text/plain is turned into application/json by the pipeline and reaches the
  // parser. 1e999999 is well-formed JSON that no double can hold.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
    std::string text;
  } cases[] = {
      {{}, R"({"name":"REJECT"})", 415, "Expected request with `Content-Type: application/json`"},
      {{{"content-type", "text/plain"}}, "{", 400, "Failed to parse the request body as JSON: "},
      {{{"content-type", "application/json"}}, R"({"name":1e999999})", 400,
       "Failed to parse the request body as JSON: number overflow"},
      {{{"content-type", "application/json"}}, R"({"nom":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {{{"content-type", "application/json"}}, R"({"name":"nobody"})", 400, "select nobody for GLOBAL failed with error: "},
      {{{"content-type", "text/plain"}}, R"({"name":"REJECT"})", 202, R"({"message":"selected proxy REJECT for GLOBAL"})"},
  };
  for (const auto& c : cases) {
    auto r = call(p, "PUT", "/proxies/GLOBAL", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
  }
  EXPECT_EQ(context_.cache->get_selected("GLOBAL"), std::optional<std::string>("REJECT"));
  EXPECT_EQ(call(p, "PUT", "/proxies/DIRECT", {{"content-type", "application/json"}}, R"({"name":"x"})").body,
            "proxy DIRECT is not a Select");

  // Calls the reader directly, because call() has no way to set this flag. The body is left empty
  // and the answer is 413 rather than a parse error, so the flag is looked at before the text.
  Request big;
  big.headers.set("content-type", "application/json");
  big.body_too_large = true;
  nlohmann::json ignored;
  auto refusal = read_json_body(big, ignored);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 413);
  EXPECT_EQ(refusal->body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(PipelineTest, DashboardFilesStayInsideTheRoot) {
  auto p = ipc();
  auto index = call(p, "GET", "/ui/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>dash</html>");
  EXPECT_EQ(header(index, "content-type"), "text/html");
  auto js = call(p, "GET", "/ui/assets/app.js");
  EXPECT_EQ(header(js, "content-type"), "text/javascript");
  EXPECT_EQ(call(p, "GET", "/ui/assets").status, 307);
  auto redirect = call(p, "GET", "/ui");
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(header(redirect, "location"), "/ui/");
  // Several spellings lead to a file that exists: assets/..%2f..%2fx, once decoded, climbs from
  // assets to ui to the directory above and would reach x there. The escape row has no dots at all
  // and leaves through the link. Refused paths get the same 404 as missing.html, so the answer
  // does not reveal which of them exist.
  for (std::string bad : {"/ui/../x", "/ui/%2e%2e/x", "/ui/%2E%2E/x", "/ui/assets/..%2f..%2fx", "/ui/%00",
                          "/ui/escape/x", "/ui/missing.html", "/ui/..%5cx"}) {
    EXPECT_EQ(call(p, "GET", bad).status, 404) << bad;
  }
  auto post = call(p, "POST", "/ui/index.html");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(header(post, "allow"), "GET,HEAD");

  // Without a dashboard directory "/ui" is just an unknown path.
  context_.settings.external_ui.reset();
  // p still holds the table built with the dashboard directory, so the changed setting is tried on
  // a new table.
  Pipeline bare(build_routes(context_), CorsPolicy::build(std::nullopt), std::nullopt);
  EXPECT_EQ(call(bare, "GET", "/ui").status, 404);
  EXPECT_EQ(call(bare, "GET", "/ui/index.html").status, 404);
}

}  // namespace
}  // namespace skarn::app::api

namespace skarn::app::api {
namespace {

namespace wire = dns::wire;

TEST(DnsQueryView, MembersInByteOrderAndRecordTexts) {
  auto name = wire::Name::from_text("www.skarn.test").value();
  wire::Message m = wire::Message::query(name, wire::RecordType::A);
  m.header.response = true;
  m.header.recursion_available = true;
  m.rcode = 0x13;  // only the low 4 bits are the header's code
  m.answers.push_back(wire::Record::a(name, 60, boost::asio::ip::make_address_v4("10.1.2.3")));
  m.answers.push_back(wire::Record{name, wire::RecordType::TXT, wire::kClassIn, 5, wire::rdata::Txt{{"a \"b\"", "\x01"}}});
  m.authorities.push_back(wire::Record{wire::Name::from_text("skarn.test").value(), wire::RecordType::SOA,
                                       wire::kClassIn, 30,
                                       wire::rdata::Soa{wire::Name::from_text("ns.skarn.test").value(),
                                                        wire::Name::from_text("root.skarn.test").value(), 1, 2, 3, 4, 5}});
  // Data kept as raw bytes is printed in the generic form: a backslash and hash sign, the length
  // 3, then the bytes in hex.
  m.additionals.push_back(wire::Record{name, static_cast<wire::RecordType>(257), wire::kClassIn, 7, wire::rdata::Raw{{0, 5, 0xab}}});
  // Keys are in byte order, where capitals come before small letters: AD precedes Additional
  // because D sorts before d. The TXT text is escaped twice, first as record text, where byte 0x01
  // becomes \001 in decimal, and then as JSON, which doubles the backslash.
  EXPECT_EQ(dns_response_view(m).dump(),
            R"({"AD":false,"Additional":[{"data":"\\# 3 0005ab","name":"www.skarn.test.","ttl":7,"type":257}],)"
            R"("Answer":[{"data":"10.1.2.3","name":"www.skarn.test.","ttl":60,"type":1},)"
            R"({"data":"\"a \\\"b\\\"\" \"\\001\"","name":"www.skarn.test.","ttl":5,"type":16}],)"
            R"("Authority":[{"data":"ns.skarn.test. root.skarn.test. 1 2 3 4 5","name":"skarn.test.","ttl":30,"type":6}],)"
            R"("CD":false,"Question":[{"name":"www.skarn.test.","qclass":1,"qtype":1}],"RA":true,"RD":true,"Status":3,"TC":false})");
  // Empty sections are left out.
  EXPECT_EQ(dns_response_view(wire::Message::query(name, wire::RecordType::AAAA)).dump(),
            R"({"AD":false,"CD":false,"Question":[{"name":"www.skarn.test.","qclass":1,"qtype":28}],)"
            R"("RA":false,"RD":true,"Status":0,"TC":false})");

  // Names match in capitals, and what is not recognised falls back to type 1: aaaa, Mx and the
  // empty text all give an A query. The star and ANY both mean 255.
  struct TypeCase {
    std::string_view text;
    std::uint16_t code;
  } types[] = {{"AAAA", 28}, {"aaaa", 1}, {"*", 255}, {"ANY", 255}, {"CAA", 257}, {"TXT", 16}, {"HTTPS", 65},
               {"Mx", 1},    {"", 1}};
  for (const auto& t : types) EXPECT_EQ(static_cast<std::uint16_t>(query_record_type(t.text)), t.code) << t.text;
}

TEST_F(PipelineTest, RulesAndDnsQueryWithoutTheEnginesResolver) {
  auto p = ipc();
  EXPECT_EQ(call(p, "GET", "/rules").body, R"({"rules":[]})");
  // The query fields are checked before the resolver is asked for, so the first three rows fail on
  // the fields. The missing resolver is then reported before the name is examined: a..b has an
  // empty label, yet gets the same answer as a good name.
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/dns/query?name=www.skarn.test", 400, "Failed to deserialize query string: missing field `type`"},
      {"/dns/query?type=A", 400, "Failed to deserialize query string: missing field `name`"},
      {"/dns/query?name=a&name=b&type=A", 400, "Failed to deserialize query string: duplicate field `name`"},
      {"/dns/query?name=www.skarn.test&type=A", 400, "Skarn resolver is not enabled."},
      {"/dns/query?name=a..b&type=A", 400, "Skarn resolver is not enabled."},
  };
  for (const auto& c : cases) {
    auto r = call(p, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

const std::pair<std::string, std::string> kJson{"content-type", "application/json"};

TEST_F(PipelineTest, ConfigsWithoutListenersAndTheBodyRefusals) {
  auto p = ipc();
  EXPECT_EQ(call(p, "GET", "/configs").body,
            R"({"port":null,"socks-port":null,"redir-port":null,"tproxy-port":null,"mixed-port":null,)"
            R"("bind-address":"0.0.0.0","mode":"rule","log-level":"info","ipv6":false,"allow-lan":false,"listeners":[]})");

  // A 400 means the text is not usable JSON or a well-formed value cannot be applied, 422 that the
  // JSON has the wrong shape. The bind address nowhere is a proper string and so gets past the 422
  // stage; 65536 is one more than a port can hold. An array is read by position, with the mode
  // seventh and the log level eighth of ten. Direct is accepted as a mode and DIRECT is not.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
    std::string text;  // the start of the answer
  } cases[] = {
      {"PATCH", {}, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"PATCH", {kJson}, "{", 400, "Failed to parse the request body as JSON: "},
      // A number past the range of a double is bad JSON too, not a fault of ours.
      {"PATCH", {kJson}, R"({"a":1e999999})", 400, "Failed to parse the request body as JSON: number overflow"},
      {"PUT", {kJson}, R"({"path":-1e999999})", 400, "Failed to parse the request body as JSON: number overflow"},
      {"PATCH", {kJson}, "{}", 202, R"({"message":"configs updated"})"},
      {"PATCH", {kJson}, R"({"mode":"Direct","log-level":"warn","port":null,"unknown":1})", 202, "{"},
      {"PATCH", {kJson}, R"({"mode":{"global":null}})", 202, "{"},
      {"PATCH", {kJson}, R"({"mode":"DIRECT"})", 422,
       "Failed to deserialize the JSON body into the target type: mode: unknown variant `DIRECT`"},
      {"PATCH", {kJson}, R"({"log-level":"Info"})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"PATCH", {kJson}, R"({"port":65536})", 422, "Failed to deserialize the JSON body into the target type: port: "},
      {"PATCH", {kJson}, R"({"port":-1})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"PATCH", {kJson}, R"({"ipv6":1})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"PATCH", {kJson}, R"({"mode":"rule","mode":"direct"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `mode`"},
      {"PATCH", {kJson}, R"({"x":{"mode":1},"x2":{"mode":2}})", 202, "{"},  // nested keys are not the record's
      {"PATCH", {kJson}, "[1,2]", 422, "Failed to deserialize the JSON body into the target type: invalid length 2"},
      {"PATCH", {kJson}, "[null,null,null,null,null,null,\"rule\",\"off\",null,null]", 202, "{"},
      {"PATCH", {kJson}, "\"rule\"", 422, "Failed to deserialize the JSON body into the target type: invalid type"},
      {"PATCH", {kJson}, R"({"bind-address":"nowhere","mode":"global"})", 400, "invalid bind address: nowhere"},
      {"PUT", {kJson}, R"({"path":1})", 422, "Failed to deserialize the JSON body into the target type: path: "},
      {"PUT", {}, "{}", 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    auto r = call(p, c.method, "/configs", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << c.body << " -> " << r.body;
  }
}

// PUT /configs against a stand-in reload task that takes one request at a
// time and finishes it (payload "good") or gives up on it.
TEST_F(PipelineTest, ConfigReloadSourcesAndOutcomes) {
  context_.global = std::make_shared<GlobalState>();
  context_.global->working_dir = dir_;
  auto queue = std::make_shared<control::ReloadQueue>(ioc_.get_executor(), 1);
  std::vector<std::string> taken;
  // A coroutine lambda keeps its captures in the closure object, not in its frame, so it has a
  // name and outlives the coroutine; called as a temporary it would leave the captures dangling.
  auto task = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto request = co_await runtime::receive<control::ReloadRequest>(*queue);
      if (!request) co_return;
      auto* text = std::get_if<config::ConfigSource::Text>(&request->source.source);
      auto* file = std::get_if<config::ConfigSource::File>(&request->source.source);
      taken.push_back(text ? "text:" + text->text : "file:" + file->path);
      // For other requests done is not signalled. The request is destroyed at the end of the pass,
      // and the waiting handler then reports that the reload did not complete.
      if (text && text->text == "good") request->done.signal();
    }
  };
  boost::asio::co_spawn(ioc_, task(), boost::asio::detached);
  routes_ = build_routes(context_);
  auto p = ipc();
  const std::string dir = dir_.string();

  // No reload task yet; the source is chosen before the queue is looked at.
  EXPECT_EQ(call(p, "PUT", "/configs", {kJson}, "{}").body, "no path or payload provided");
  EXPECT_EQ(call(p, "PUT", "/configs", {kJson}, R"({"payload":"good"})").body, "could not signal config reload");
  auto bad_query = call(p, "PUT", "/configs?force=yes", {kJson}, "{");  // refused before the body is read
  EXPECT_EQ(bad_query.status, 400);
  EXPECT_EQ(bad_query.body, "Failed to deserialize query string: provided string was not `true` or `false`");

  {
    std::lock_guard lock(context_.global->mutex);
    // The routes share this GlobalState, so the queue becomes visible to them without building the
    // table again.
    context_.global->reload = queue;
  }
  // A payload wins over a path, and the path is then not even checked: missing.yaml beside a good
  // payload causes no error. The array form gives the path first and the payload second. A
  // relative path is resolved against the working directory, so x becomes the file of that name
  // there. Rows with nothing taken were refused before the queue.
  struct Reload {
    std::string body;
    unsigned status;
    std::string text;
    std::string taken;  // what the task was handed, "" for nothing
  } reloads[] = {
      {"{}", 400, "no path or payload provided", ""},
      {R"({"path":""})", 400, "no path or payload provided", ""},
      {R"({"path":"missing.yaml"})", 400, "config file " + dir + "/missing.yaml not found", ""},
      {R"({"path":")" + dir + R"(/ui"})", 400, "config path " + dir + "/ui is a directory", ""},
      {R"({"path":"x"})", 500, "config reload did not complete", "file:" + dir + "/x"},
      {R"({"payload":"good","path":"missing.yaml"})", 204, "", "text:good"},
      {R"(["/nowhere","bad"])", 500, "config reload did not complete", "text:bad"},
  };
  for (const auto& c : reloads) {
    taken.clear();
    auto r = call(p, "PUT", "/configs?force=true", {kJson}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
    EXPECT_EQ(taken.empty() ? "" : taken.back(), c.taken) << c.body;
  }
  {
    std::lock_guard lock(context_.global->mutex);
    // With a current config path set, a body naming no source reloads that file instead of failing
    // with 400. The 500 below comes from the task, which completes just the payload good.
    context_.global->config_path = dir_ / "x";
  }
  taken.clear();
  EXPECT_EQ(call(p, "PUT", "/configs", {kJson}, "{}").status, 500);
  EXPECT_EQ(taken, std::vector<std::string>{"file:" + dir + "/x"});

  queue->close();  // the reload task is gone
  EXPECT_EQ(call(p, "PUT", "/configs", {kJson}, R"({"payload":"good"})").body, "could not signal config reload");
  // Lets the task see the closed queue and finish. It refers to the local queue and list, so it
  // must be gone before they are.
  ioc_.run();
}

}  // namespace
}  // namespace skarn::app::api
