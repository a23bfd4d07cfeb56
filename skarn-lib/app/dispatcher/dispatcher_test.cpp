#include "skarn-lib/app/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <functional>

#include "skarn-lib/app/dispatcher/copy_bidirectional.h"
#include "skarn-lib/app/dns/dns_handler.h"
#include "skarn-lib/app/dns/fakeip/mem_store.h"
#include "skarn-lib/app/dns/resolver/enhanced_resolver.h"
#include "skarn-lib/proxy/peeked_stream.h"
#include "skarn-lib/app/dispatcher/testing/recording_outbound.h"
#include "skarn-lib/app/dispatcher/tls_sniffer.h"
#include "skarn-lib/app/outbound/testing/fixed_outbound_manager.h"
#include "skarn-lib/app/router/rule_router.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/channel.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/config/rules/rule_line_parser.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/loopback_pair.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::app::dispatcher {
namespace {

namespace ip = asio::ip;
using namespace asio::experimental::awaitable_operators;

// ---- TLS ClientHello parser -------------------------------------------------

struct HelloShape {
  // Type number and body of each extension, written out in this order. A type may appear twice,
  // which the case of two server-name extensions relies on.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> extensions;
  std::optional<std::size_t> record_len;  // overrides the real length
};

// Builds the body of a server-name extension with a single entry. The list length counts the
// entry's type byte and its two length bytes besides the name: "example.org" has 11 bytes, so the
// list length is 14 and the whole body is 16 bytes.
std::vector<std::uint8_t> sni_ext(const std::string& name, std::uint8_t type = 0) {
  std::vector<std::uint8_t> e;
  const std::size_t list = name.size() + 3;
  // Lengths are written high byte first. The name's own length follows the type byte, so an empty
  // name still yields a well-formed five-byte body.
  e = {static_cast<std::uint8_t>(list >> 8), static_cast<std::uint8_t>(list), type,
       static_cast<std::uint8_t>(name.size() >> 8), static_cast<std::uint8_t>(name.size())};
  e.insert(e.end(), name.begin(), name.end());
  return e;
}

// Assembles one TLS record holding a ClientHello. The handshake part is built first, because its
// length and the record's length are known only once the extensions are in place.
std::vector<std::uint8_t> hello(const HelloShape& shape) {
  // Handshake type 1, three length bytes that are patched below, then the protocol version.
  std::vector<std::uint8_t> h = {1, 0, 0, 0, 3, 3};
  h.insert(h.end(), 32, 0xab);                // random
  h.push_back(0);                             // session id
  h.insert(h.end(), {0, 2, 0x13, 0x01});      // one cipher suite
  h.insert(h.end(), {1, 0});                  // compression
  // The extensions are gathered apart from the message because their total length has to be
  // written ahead of them.
  std::vector<std::uint8_t> exts;
  for (const auto& [type, body] : shape.extensions) {
    // Each extension gets a four-byte header, type then body length. The 16-byte body for
    // "example.org" is preceded by 0, 0, 0, 16 and adds 20 bytes in total.
    exts.insert(exts.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                             static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())});
    exts.insert(exts.end(), body.begin(), body.end());
  }
  h.push_back(static_cast<std::uint8_t>(exts.size() >> 8));
  h.push_back(static_cast<std::uint8_t>(exts.size()));
  h.insert(h.end(), exts.begin(), exts.end());
  // The handshake length leaves out its own four-byte header, while the record length below
  // includes it. For a lone "example.org" extension the message has 67 bytes, so the handshake
  // length is 63, the record length is 67 and the record with its five-byte header has 72.
  const std::size_t hs = h.size() - 4;
  h[1] = static_cast<std::uint8_t>(hs >> 16);
  h[2] = static_cast<std::uint8_t>(hs >> 8);
  h[3] = static_cast<std::uint8_t>(hs);
  const std::size_t len = shape.record_len.value_or(h.size());
  std::vector<std::uint8_t> rec = {22, 3, 1, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  rec.insert(rec.end(), h.begin(), h.end());
  return rec;
}

// Feeds parse_client_hello one byte string per case. Incomplete means that more bytes could still
// change the answer, NoName that reading on is pointless; the sniffing cases further down depend
// on this difference to know when to stop waiting.
TEST(TlsSniffer, Cases) {
  using K = SniffResult::Kind;
  // A non-empty name is expected only together with K::Name; for the other kinds the parser must
  // leave the name empty, and the loop compares it as well.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    K kind;
    std::string name;
  };
  // One entry of 254 letters: each character is acceptable, so the refusal can only come from the
  // length.
  const std::string long_name(254, 'a');
  auto full = hello({{{0, sni_ext("example.org")}}});
  // The length cases pin both edges of the accepted record length. Lengths 3 and 16380 (0x3ffc)
  // are turned down from the header alone, although the second record has barely begun. Length 4
  // is read and found to hold no name, and length 16379 (0x3ffb) still waits for the rest of its
  // body.
  std::vector<Case> cases = {
      {"plain", full, K::Name, "example.org"},
      {"case kept", hello({{{0, sni_ext("Example.ORG")}}}), K::Name, "Example.ORG"},
      {"after other extensions", hello({{{10, {0, 2, 0, 29}}, {0, sni_ext("a.b")}}}), K::Name, "a.b"},
      {"four bytes", {22, 3, 1, 0}, K::Incomplete, ""},
      {"half a record", std::vector<std::uint8_t>(full.begin(), full.begin() + 20), K::Incomplete, ""},
      {"not handshake", {23, 3, 3, 0, 10, 1, 2, 3}, K::NoName, ""},
      {"length 3", {22, 3, 1, 0, 3, 1, 0, 0}, K::NoName, ""},
      {"length 16380", {22, 3, 1, 0x3f, 0xfc, 1}, K::NoName, ""},
      {"length 4 examined", {22, 3, 1, 0, 4, 1, 0, 0, 0}, K::NoName, ""},
      {"length 16379 waits", {22, 3, 1, 0x3f, 0xfb, 1}, K::Incomplete, ""},
      {"254-byte name", hello({{{0, sni_ext(long_name)}}}), K::NoName, ""},
      {"empty name", hello({{{0, sni_ext("")}}}), K::NoName, ""},
      {"underscore", hello({{{0, sni_ext("a_b.org")}}}), K::NoName, ""},
      {"not a host name", hello({{{0, sni_ext("example.org", 1)}}}), K::NoName, ""},
      {"first decides", hello({{{0, sni_ext("bad_name")}, {0, sni_ext("good.org")}}}), K::NoName, ""},
      {"no extension", hello({}), K::NoName, ""},
      {"extension past the end", [&] {
         auto b = hello({{{0, sni_ext("example.org")}}});
         b[b.size() - 14] = 0x7f;  // the server-name extension's length
         return b;
       }(), K::NoName, ""},
  };
  // A case that fails does not stop the others, so its label is added to the message to tell which
  // one it was.
  for (const auto& c : cases) {
    const auto r = parse_client_hello(c.bytes);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.name, c.name) << c.what;
  }
}

// ---- helpers ----------------------------------------------------------------

std::vector<config::ParsedRule> rules(std::initializer_list<std::string> lines) {
  std::vector<config::ParsedRule> out;
  for (const auto& l : lines) out.push_back(*config::parse_rule_line(l));
  return out;
}

// A resolver with a fake-IP pool of 198.18.0.0/16 and a fixed table.
class FakeIpResolver final : public dns::DnsResolver {
 public:
  // Filled by the tests, with the address in its text form as the key. An address inside the pool
  // but absent here plays a fake IP whose mapping is gone.
  std::map<std::string, std::string> fake;  // ip -> domain
  // Turning this off makes in_fake_ip_range answer false for the pool's own addresses too, so they
  // are treated like ordinary ones.
  bool pool = true;
  // The three resolve calls succeed with no address, so a test cannot come to depend on a real DNS
  // lookup.
  asio::awaitable<Result<std::optional<ip::address>>> resolve(std::string, bool) override {
    co_return std::optional<ip::address>();
  }
  asio::awaitable<Result<std::optional<ip::address_v4>>> resolve_v4(std::string, bool) override {
    co_return std::optional<ip::address_v4>();
  }
  asio::awaitable<Result<std::optional<ip::address_v6>>> resolve_v6(std::string, bool) override {
    co_return std::optional<ip::address_v6>();
  }
  bool fake_ip_enabled() const override { return pool; }
  asio::awaitable<bool> in_fake_ip_range(ip::address a) override {
    co_return pool && a.is_v4() && (a.to_v4().to_uint() >> 16) == ((198u << 8) | 18u);
  }
  asio::awaitable<bool> is_fake_ip(ip::address a) override { co_return fake.count(a.to_string()) > 0; }
  asio::awaitable<std::optional<std::string>> reverse_lookup(ip::address a) override {
    auto it = fake.find(a.to_string());
    co_return it == fake.end() ? std::nullopt : std::optional(it->second);
  }
  // Knows one fixed address, standing for a name remembered from an ordinary DNS answer.
  asio::awaitable<std::optional<std::string>> cached_for(ip::address a) override {
    if (a.to_string() == "93.184.216.34") co_return "cached.example";
    co_return std::nullopt;
  }
};

session::Session session_to(std::string dest, session::Type kind = session::Type::Socks5,
                            session::Network net = session::Network::Tcp) {
  session::Session s;
  s.kind = kind;
  s.network = net;
  s.source = session::SocketAddr(ip::make_address("10.0.0.2"), 50000);
  s.destination = *session::SocksAddr::from_str(dest);
  return s;
}

TEST(FakeIpDestination, Cases) {
  asio::io_context ioc;
  FakeIpResolver r;
  r.fake["198.18.0.5"] = "mapped.example";
  // Runs the static lookup on its own, with no dispatcher involved. The result is either the
  // destination to use or an error.
  auto run = [&](const std::string& dest) {
    return runtime::sync_wait(ioc, Dispatcher::resolve_fake_ip_destination(r, *session::SocksAddr::from_str(dest)));
  };
  // The name replaces the address and the port stays. A destination that is already a domain, or
  // an address outside the pool with no remembered name, passes through unchanged.
  EXPECT_EQ(run("198.18.0.5:443")->to_string(), "mapped.example:443");
  EXPECT_EQ(run("example.org:80")->to_string(), "example.org:80");
  EXPECT_EQ(run("8.8.8.8:53")->to_string(), "8.8.8.8:53");
  EXPECT_FALSE(run("198.18.0.9:443"));  // in the pool, no mapping
  r.pool = false;
  EXPECT_EQ(run("93.184.216.34:443")->to_string(), "cached.example:443");
  EXPECT_EQ(run("198.18.0.9:443")->to_string(), "198.18.0.9:443");
}

// The engine's own resolver in fake-IP mode: a name the tun's DNS answering
// handed a fake address comes back as the session's domain.
TEST(FakeIpDestination, HijackedNamesComeBackThroughTheEngineResolver) {
  asio::io_context ioc;
  dns::EnhancedResolver::Parts parts;
  parts.fake_dns = std::move(dns::fakeip::FakeDns::create(std::make_unique<dns::fakeip::MemStore>(), nullptr,
                                                          config::IpNet{ip::make_address("198.18.0.1"), 16}))
                       .value();
  auto resolver = dns::EnhancedResolver::create(std::move(parts));
  auto query = dns::wire::Message::query(dns::wire::Name::from_text("hijacked.test").value(), dns::wire::RecordType::A);
  // The query has to come first: answering it is what creates the mapping that the reverse lookup
  // below finds.
  auto answered = runtime::sync_wait(ioc, dns::DnsHandler::handle(*resolver, query, true));
  ASSERT_TRUE(answered.ok());
  ASSERT_EQ(answered->answer_addresses().size(), 1u);
  EXPECT_EQ(answered->answer_addresses().front().to_string(), "198.18.0.2");
  auto run = [&](const std::string& dest) {
    return runtime::sync_wait(ioc, Dispatcher::resolve_fake_ip_destination(*resolver, *session::SocksAddr::from_str(dest)));
  };
  EXPECT_EQ(run("198.18.0.2:443")->to_string(), "hijacked.test:443");
  auto unmapped = run("198.18.0.3:443");
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().text(), "no mapping for fake ip: 198.18.0.3");
  EXPECT_EQ(run("10.0.0.1:80")->to_string(), "10.0.0.1:80");
}

// An outbound that fails every connect with a fixed error and counts.
class FailingHandler final : public proxy::PlainOutboundHandler {
 public:
  FailingHandler(std::string name, std::error_code code) : name_(std::move(name)), code_(code) {}
  // Counts stream connects only; a failed datagram connect leaves it alone.
  int attempts = 0;
  // The start time of each stream attempt, from which a test measures the pauses between retries.
  std::vector<std::chrono::steady_clock::time_point> at;
  std::string debug_string() const override { return name_; }
  std::string name() const override { return name_; }
  proxy::OutboundType proto() const override { return proxy::OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() override { co_return false; }
  asio::awaitable<Result<proxy::ChainedStreamPtr>> connect_stream(const session::Session&,
                                                                  dns::DnsResolverPtr) override {
    ++attempts;
    at.push_back(std::chrono::steady_clock::now());
    // The error code is what varies between handlers: whether the dispatcher tries again is
    // decided from it and from the outbound's name.
    co_return SkarnError::io(code_);
  }
  asio::awaitable<Result<proxy::ChainedDatagramPtr>> connect_datagram(const session::Session&,
                                                                      dns::DnsResolverPtr) override {
    co_return SkarnError::io(code_);
  }
  asio::awaitable<proxy::ConnectorType> support_connector() override { co_return proxy::ConnectorType::All; }

 private:
  std::string name_;
  std::error_code code_;
};

// Everything a dispatcher needs, for one test. Members are destroyed in reverse order, so the
// io_context, declared first, outlives the dispatcher and the other members built after it.
struct Core {
  asio::io_context ioc;
  // Shared with the dispatcher, so a handler added after construction is still found by the next
  // dispatch. A handler added as DIRECT or REJECT stands in for the manager's own.
  std::shared_ptr<outbound::testing::FixedOutboundManager> outbounds = outbound::testing::FixedOutboundManager::create();
  std::shared_ptr<FakeIpResolver> resolver = std::make_shared<FakeIpResolver>();
  DispatcherPtr dispatcher;
  explicit Core(std::vector<config::ParsedRule> r, RunMode mode = RunMode::Rule) {
    dispatcher = Dispatcher::create(outbounds, router::RuleRouter::create(std::move(r), {}).value(),
                                    resolver, mode, StatisticsManager::create_without_ticker(), std::nullopt);
  }
  // Dispatches a stream whose client end is closed at once.
  void dispatch(session::Session s) {
    auto [client, server] = proxy::loopback_tcp_pair(ioc);
    client.close();
    runtime::sync_wait(ioc, dispatcher->dispatch_stream(std::move(s), std::make_unique<proxy::SocketStream>(std::move(server))));
  }
};

// Three rules lead to three failing outbounds. Connection refused on PROXY is tried three times
// and permission denied on DENY once. DIRECT fails with the same code as PROXY and is still tried
// only once, so both the error and the outbound's name count.
TEST(DispatchStream, RetriesTransientFailuresOnly) {
  Core core(rules({"DOMAIN,refused.test,PROXY", "DOMAIN,denied.test,DENY", "MATCH,DIRECT"}));
  auto refused = std::make_shared<FailingHandler>("PROXY", std::make_error_code(std::errc::connection_refused));
  auto denied = std::make_shared<FailingHandler>("DENY", std::make_error_code(std::errc::permission_denied));
  auto direct = std::make_shared<FailingHandler>("DIRECT", std::make_error_code(std::errc::connection_refused));
  core.outbounds->add(refused);
  core.outbounds->add(denied);
  core.outbounds->add(direct);
  log::ScopedCapture cap;
  core.dispatch(session_to("refused.test:80"));
  ASSERT_EQ(refused->attempts, 3);
  // The pauses grow between attempts. Only lower bounds are checked, because a loaded machine can
  // stretch a pause but not shorten it.
  EXPECT_GE(refused->at[1] - refused->at[0], std::chrono::milliseconds(40));
  EXPECT_GE(refused->at[2] - refused->at[1], std::chrono::milliseconds(120));
  EXPECT_TRUE(cap.sink().contains("failed to establish remote connection [TCP] 10.0.0.2:50000 -> refused.test:80, error: "));
  core.dispatch(session_to("denied.test:80"));
  EXPECT_EQ(denied->attempts, 1);
  core.dispatch(session_to("other.test:80"));
  EXPECT_EQ(direct->attempts, 1);
}

TEST(DispatchStream, UnknownOutboundKeepsTheRuleNamesAttemptCount) {
  Core core(rules({"MATCH,NOWHERE"}));
  // Registered as REJECT, this handler counts the attempts made on the fail-safe. The rule names
  // NOWHERE, which is not registered, and a transparent session falls back to REJECT.
  auto reject = std::make_shared<FailingHandler>("REJECT", std::make_error_code(std::errc::connection_refused));
  core.outbounds->add(reject);
  core.dispatch(session_to("a.test:80", session::Type::TransparentProxy));
  EXPECT_EQ(reject->attempts, 3);  // the fail-safe, tried as often as NOWHERE would be
}

TEST(DispatchStream, RoutingByModeFailSafeAndDnsSessions) {
  Core core(rules({"DOMAIN-SUFFIX,gone.test,NOWHERE", "MATCH,DIRECT"}));
  // Takes the session by value, so that choose_route, which can write a rule's settings into it,
  // works on a copy.
  auto run_route = [&](session::Session s) {
    return runtime::sync_wait(core.ioc, core.dispatcher->choose_route(s)).name;
  };
  // In rule mode the route carries the name the rule gave, registered or not. The fail-safe is
  // applied later, by handler_for.
  EXPECT_EQ(run_route(session_to("a.gone.test:80")), "NOWHERE");
  core.dispatcher->set_mode(RunMode::Global);
  EXPECT_EQ(run_route(session_to("a.gone.test:80")), "GLOBAL");
  // A transparent session to port 53 goes DIRECT even in global mode, while the session just above
  // went to GLOBAL.
  EXPECT_EQ(run_route(session_to("8.8.8.8:53", session::Type::TransparentProxy)), "DIRECT");
  core.dispatcher->set_mode(RunMode::Direct);
  EXPECT_EQ(run_route(session_to("a.gone.test:80")), "DIRECT");

  log::ScopedCapture cap;
  // The same unknown name is looked up for two kinds of session: the transparent one is refused,
  // the Socks5 one goes out directly. Each replacement is logged with the name that was missing.
  auto tp = runtime::sync_wait(core.ioc, core.dispatcher->handler_for("NOWHERE", session_to("x:1", session::Type::TransparentProxy)));
  EXPECT_EQ(tp->name(), "REJECT");
  EXPECT_TRUE(cap.sink().has("unknown outbound NOWHERE, using fail-safe REJECT"));
  auto other = runtime::sync_wait(core.ioc, core.dispatcher->handler_for("NOWHERE", session_to("x:1")));
  EXPECT_EQ(other->name(), "DIRECT");
  EXPECT_TRUE(cap.sink().has("unknown outbound NOWHERE, using fail-safe DIRECT"));
}

// A listener standing where DIRECT would connect to: whatever reached it
// waits in its backlog, so after a dispatch has ended a non-blocking accept
// tells whether the connection went out.
struct Destination {
  // Port 0 lets the system pick a free port, which address() reads back, so runs side by side do
  // not collide.
  explicit Destination(asio::io_context& ioc) : acceptor(ioc, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0)) {
    // Without this, reached() would hang in accept whenever no connection had come.
    acceptor.non_blocking(true);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  bool reached() {
    boost::system::error_code ec;
    // Accepting takes the connection off the backlog, so a second call would report on the next
    // one rather than repeat the answer.
    auto peer = acceptor.accept(ec);
    return !ec;
  }
  ip::tcp::acceptor acceptor;
};

// An outbound name a running outbound manager does not know: a claimed
// transparent flow is refused, every other kind goes out DIRECT.
TEST(DispatchStream, UnknownOutboundTakesItsKindsFailSafe) {
  struct Case {
    session::Type kind;
    bool goes_out;
  };
  for (auto [kind, goes_out] : {Case{session::Type::Http, true}, Case{session::Type::HttpConnect, true},
                                Case{session::Type::Socks5, true}, Case{session::Type::Tun, true},
                                Case{session::Type::Shadowsocks, true}, Case{session::Type::TransparentProxy, false}}) {
    // A fresh fixture for each kind, so that neither log lines nor waiting connections carry over
    // to the next.
    Core core(rules({"MATCH,NOWHERE"}));
    Destination destination(core.ioc);
    log::ScopedCapture cap;
    if (goes_out) {
      // The far end takes the connection and closes it, so the relay ends.
      bool reached = false;
      destination.acceptor.non_blocking(false);
      // The accept has to be pending before the dispatch starts: the relay ends once this peer is
      // closed, and dispatch() returns only after that.
      destination.acceptor.async_accept([&](boost::system::error_code ec, ip::tcp::socket peer) {
        reached = !ec;
        peer.close();
      });
      core.dispatch(session_to(destination.address(), kind));
      // The loop may have stopped before the accept handler ran. An io_context that has stopped
      // does nothing in run() until it is restarted, and `reached`, which the handler writes,
      // lives only in this block.
      core.ioc.restart();
      core.ioc.run();
      EXPECT_TRUE(reached) << static_cast<int>(kind);
    } else {
      core.dispatch(session_to(destination.address(), kind));
      // Nothing is accepting here, so a connection made by mistake would still be sitting in the
      // backlog and be found.
      EXPECT_FALSE(destination.reached()) << static_cast<int>(kind);
    }
    EXPECT_TRUE(cap.sink().has(std::string("unknown outbound NOWHERE, using fail-safe ") +
                               (goes_out ? "DIRECT" : "REJECT")))
        << static_cast<int>(kind);
  }
}

// A connection that reaches a dispatcher whose outbounds have shut down (an
// engine that stopped, the set a reload replaced) goes nowhere, whatever
// its rule names, and its client hears the end of the stream.
TEST(DispatchStream, AfterShutdownEveryRouteIsRefused) {
  for (const std::string target : {"REJECT", "PROXY", "DIRECT"}) {
    Core core(rules({"MATCH," + target}));
    // PROXY exists and would fail with a retryable error. The refusal must come from the shutdown
    // and not from a missing outbound, which the log line checked below confirms.
    core.outbounds->add(std::make_shared<FailingHandler>("PROXY", std::make_error_code(std::errc::connection_refused)));
    // The outbounds are shut down before the stream arrives, but the dispatcher itself can still
    // be called and has to answer.
    runtime::sync_wait(core.ioc, core.dispatcher->shutdown());
    Destination destination(core.ioc);
    log::ScopedCapture cap;
    // The helper dispatch() closes its client at once, which would hide how the stream ends, so
    // here the client is kept open and read from.
    auto [client, server] = proxy::loopback_tcp_pair(core.ioc);
    asio::co_spawn(core.ioc,
                   core.dispatcher->dispatch_stream(session_to(destination.address()),
                                                    std::make_unique<proxy::SocketStream>(std::move(server))),
                   asio::detached);
    std::array<char, 1> byte{};
    // Waiting for this read also drives the dispatch started above. The client must see an orderly
    // end of stream, not a reset.
    auto [ec, n] = runtime::sync_wait(core.ioc, client.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(ec, asio::error::eof) << target;
    core.ioc.restart();
    core.ioc.run();  // the dispatch ends
    EXPECT_FALSE(destination.reached()) << target;
    EXPECT_TRUE(cap.sink().has("refusing [TCP] 10.0.0.2:50000 -> " + destination.address() +
                               ": the outbounds have shut down"))
        << target;
  }
}

TEST(DispatchStream, RuleSelectedInterfaceMissingKeepsTheDefault) {
  Core core(rules({"MATCH,DIRECT,interface=nosuch0"}));
  log::ScopedCapture cap;
  auto s = session_to("a.test:80");
  // choose_route writes what the rule selects into the session passed to it, so `s` is examined
  // afterwards. An interface name that is not found leaves the field empty, and the routing itself
  // still goes on.
  runtime::sync_wait(core.ioc, core.dispatcher->choose_route(s));
  EXPECT_FALSE(s.iface);
  EXPECT_TRUE(cap.sink().has("rule-selected interface `nosuch0` was not found; using the default interface"));
}

TEST(DispatchStream, UnmappedFakeIpIsDropped) {
  Core core(rules({"MATCH,DIRECT"}));
  log::ScopedCapture cap;
  core.dispatch(session_to("198.18.3.3:80"));
  EXPECT_TRUE(cap.sink().has("failed to resolve destination [TCP] 10.0.0.2:50000 -> 198.18.3.3:80"));
  EXPECT_FALSE(cap.sink().contains("dispatching"));
}

// Runs one dispatch to CAPTURE on the loop of `core` while `client` talks.
struct SniffRun {
  Core core{rules({"MATCH,CAPTURE"})};
  // Shared with the outbound manager, and its `seen` record holds the destination and bytes that
  // came through the dispatcher.
  std::shared_ptr<testing::RecordingHandler> capture = std::make_shared<testing::RecordingHandler>();
  SniffRun() { core.outbounds->add(capture); }

  // Dispatches `s`; `client` gets the client end and runs on the same loop.
  void run(session::Session s, std::function<asio::awaitable<void>(ip::tcp::socket&)> client) {
    // The client callable is a parameter of this function and lives until sync_wait returns. A
    // coroutine lambda reads its captures from the closure, so the closure must not go away
    // sooner.
    auto [c, server] = proxy::loopback_tcp_pair(core.ioc);
    asio::co_spawn(core.ioc,
                   core.dispatcher->dispatch_stream(std::move(s), std::make_unique<proxy::SocketStream>(std::move(server))),
                   asio::detached);
    // Returns when the client is done, not when the dispatch is. Each client therefore waits until
    // its bytes have been captured before it ends.
    runtime::sync_wait(core.ioc, client(c));
  }
  // Takes the record's lock for each reading, so the clients can poll it while bytes are still
  // arriving.
  std::size_t captured() {
    std::lock_guard lock(capture->seen->mutex);
    return capture->seen->bytes.size();
  }
};

// The timer belongs to the calling coroutine's executor, so a waiting client lets the dispatch on
// the same loop go on.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Sniffing, SilentClientGoesOnUnsniffedAfterOneRead) {
  SniffRun run;
  std::chrono::steady_clock::duration waited{};
  run.run(session_to("203.0.113.7:443", session::Type::Tun), [&](ip::tcp::socket& c) -> asio::awaitable<void> {
    // A recorded destination means the outbound was asked to connect. The client sends nothing
    // until then, so the time measured is how long the dispatcher held out for a first byte.
    const auto start = std::chrono::steady_clock::now();
    while (!run.capture->seen->destination) co_await sleep_ms(5);
    waited = std::chrono::steady_clock::now() - start;
    // The stream still works after the cut-off read.
    co_await asio::async_write(c, asio::buffer("hello", 5), asio::use_awaitable);
    while (run.captured() < 5) co_await sleep_ms(5);
  });
  // The bound is a lower one only, which a slow machine cannot break. The address has to stay as
  // it was, since no name was seen.
  EXPECT_GE(waited, std::chrono::milliseconds(480));
  EXPECT_EQ(run.capture->seen->destination->to_string(), "203.0.113.7:443");
  EXPECT_EQ(run.captured(), 5u);
}

TEST(Sniffing, AFullBufferEndsSniffingWithoutLosingBytes) {
  SniffRun run;
  // The header announces 16379 bytes, the longest record the parser still waits for; with the
  // five-byte header that makes 16384. The client sends 20000, so sniffing must come to an end
  // with more data behind it.
  std::vector<std::uint8_t> big(20000, 0x41);
  big[0] = 22, big[1] = 3, big[2] = 1, big[3] = 0x3f, big[4] = 0xfb;  // length 16379
  run.run(session_to("203.0.113.7:443", session::Type::Tun), [&](ip::tcp::socket& c) -> asio::awaitable<void> {
    co_await asio::async_write(c, asio::buffer(big), asio::use_awaitable);
    while (run.captured() < big.size()) co_await sleep_ms(5);
  });
  EXPECT_EQ(run.capture->seen->destination->to_string(), "203.0.113.7:443");
  std::lock_guard lock(run.capture->seen->mutex);
  // The bytes are compared one by one: those read while sniffing have to reach the outbound first
  // and once, followed by the rest.
  EXPECT_EQ(run.capture->seen->bytes, big);
}

TEST(Sniffing, OnlyTunTransparentOrFakeIpDestinationsAreSniffed) {
  const auto client_hello = hello({{{0, sni_ext("example.org")}}});
  struct Case {
    const char* dest;
    session::Type kind;
    const char* seen;
  };
  const Case cases[] = {
      {"203.0.113.7:443", session::Type::Socks5, "203.0.113.7:443"},  // a real IP: left alone
      {"198.18.0.9:443", session::Type::Socks5, "example.org:443"},   // a fake IP: sniffed
      {"203.0.113.7:443", session::Type::TransparentProxy, "example.org:443"},
      {"203.0.113.7:8443", session::Type::Tun, "203.0.113.7:8443"},   // not port 443
  };
  for (const auto& c : cases) {
    // A new run for each case, because the recorded destination and bytes would otherwise still be
    // there from the case before.
    SniffRun run;
    run.run(session_to(c.dest, c.kind), [&](ip::tcp::socket& sock) -> asio::awaitable<void> {
      // The whole hello must arrive at the outbound as well, since sniffing only looks at it and
      // the real server still needs it.
      co_await asio::async_write(sock, asio::buffer(client_hello), asio::use_awaitable);
      while (run.captured() < client_hello.size()) co_await sleep_ms(2);
    });
    EXPECT_EQ(run.capture->seen->destination->to_string(), c.seen) << c.dest;
  }
}

TEST(PeekedStreamTest, ReplaysThenReadsOn) {
  asio::io_context ioc;
  auto [client, server] = proxy::loopback_tcp_pair(ioc);
  asio::write(client, asio::buffer("world", 5));
  // The end of the client's data gives the read loop below an error to stop on.
  client.shutdown(ip::tcp::socket::shutdown_send);
  proxy::PeekedStream peeked({'h', 'e', 'l', 'l', 'o'}, std::make_unique<proxy::SocketStream>(std::move(server)));
  std::string got;
  // The lambda is a temporary that lasts until this whole statement is over, so its captures
  // outlive the coroutine it starts.
  runtime::sync_wait(ioc, [&]() -> asio::awaitable<void> {
    // Three bytes are fewer than the five replayed ones, so the replay has to continue over
    // several reads without skipping or repeating any.
    std::array<char, 3> buf;
    for (;;) {
      auto r = co_await peeked.read_some(asio::buffer(buf));
      if (r.ec) co_return;
      got.append(buf.data(), r.n);
    }
  }());
  EXPECT_EQ(got, "helloworld");
}

// ---- relay time-outs ---------------------------------------------------------

TEST(CopyBidirectional, HalfCloseLimitAndIdleAfterFirstEnd) {
  using namespace std::chrono_literals;
  struct Case {
    // Besides the label, each case gives its time-outs and the window in which the copy must end.
    // A lower bound of 140 ms against a limit of 150 ms leaves a little room for timer rounding.
    const char* what;
    CopyTimeouts timeouts;
    std::chrono::milliseconds at_least, at_most;
  };
  const Case cases[] = {
      // The client half-closes; the server stays silent: cut after the
      // idle time armed at the first end.
      // (Nothing else would ever end it: the upper bounds only tell the
      // limit from the idle time-out of an hour, however loaded the machine.)
      {"idle after first end", CopyTimeouts{.idle_after_first_end = 150ms}, 140ms, 30s},
      // Tunnel kinds: the other direction gets its half-close limit.
      {"half close", CopyTimeouts{.idle = 1h, .half_close_remote_to_local = 150ms}, 140ms, 30s},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    // The copy joins `ls` and `rc`; `lc` acts as the client and `rs` as the server. `rs` neither
    // sends nor closes, so without a limit the direction from remote to local would stay open.
    auto [lc, ls] = proxy::loopback_tcp_pair(ioc);
    auto [rc, rs] = proxy::loopback_tcp_pair(ioc);
    proxy::SocketStream local(std::move(ls)), remote(std::move(rc));
    // Three bytes and then the end of the stream: local to remote finishes by itself with a count
    // of 3, and that first end starts the limit under test.
    asio::write(lc, asio::buffer("abc", 3));
    lc.shutdown(ip::tcp::socket::shutdown_send);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = runtime::sync_wait(ioc, copy_bidirectional(local, remote, 1024, c.timeouts));
    const auto took = std::chrono::steady_clock::now() - start;
    // Being cut by a time-out is an ordinary end, so no side may be reported as failed.
    EXPECT_EQ(outcome.failed, CopyOutcome::Side::None) << c.what << ": " << outcome.error;
    EXPECT_EQ(outcome.local_to_remote, 3u) << c.what;
    EXPECT_GE(took, c.at_least) << c.what;
    EXPECT_LE(took, c.at_most) << c.what;
  }
}

TEST(CopyBidirectional, IdleCutsBothDirections) {
  using namespace std::chrono_literals;
  asio::io_context ioc;
  auto [lc, ls] = proxy::loopback_tcp_pair(ioc);
  auto [rc, rs] = proxy::loopback_tcp_pair(ioc);
  proxy::SocketStream local(std::move(ls)), remote(std::move(rc));
  // No byte is sent and neither end closes, so only the idle time-out can finish this copy.
  auto outcome = runtime::sync_wait(ioc, copy_bidirectional(local, remote, 1024, CopyTimeouts{.idle = 100ms}));
  EXPECT_EQ(outcome.failed, CopyOutcome::Side::None);
  // Both writers were shut down: each far end reads its end of stream.
  std::array<char, 4> buf;
  boost::system::error_code ec;
  // `local` and `remote` are still in scope, so the end of stream read here comes from the copy
  // shutting its writers down and not from the sockets being destroyed.
  lc.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
  rs.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// ---- UDP dispatch ------------------------------------------------------------

// An inbound datagram side fed from a queue; what the dispatch sends back is
// collected.
class QueueInbound final : public proxy::inbound::InboundDatagram {
 public:
  // The queue holds up to 64 packets; beyond that a feeding coroutine waits until the session has
  // taken some.
  explicit QueueInbound(asio::any_io_executor ex) : in(ex, 64) {}
  runtime::Channel<session::UdpPacket> in;
  // Replies in the order the dispatch sent them, with the client as destination. The tests poll
  // its size to know when an exchange is finished.
  std::vector<session::UdpPacket> out;
  asio::awaitable<std::optional<session::UdpPacket>> recv() override {
    co_return co_await runtime::receive<session::UdpPacket>(in);
  }
  asio::awaitable<proxy::ErrorCode> send(session::UdpPacket p) override {
    out.push_back(std::move(p));
    co_return proxy::ErrorCode{};
  }
};

// An outbound whose datagrams answer every packet from a chosen source.
class EchoOutbound final : public proxy::PlainOutboundHandler {
 public:
  // Connects count how many datagrams were built and sends count packets. Comparing the two shows
  // whether a datagram was reused.
  int connects = 0;
  int sends = 0;
  std::vector<session::Session> sessions;
  // Reply source for a send destination; none: the destination itself.
  std::function<session::SocksAddr(const session::SocksAddr&)> reply_from;

  class Echo final : public proxy::ProxyDatagram {
   public:
    // The owner is a plain pointer, so the outbound has to outlive its datagrams. The tests close
    // the session handle while they still hold the outbound.
    Echo(asio::any_io_executor ex, EchoOutbound* owner) : q(ex, 64), owner_(owner) {}
    runtime::Channel<std::pair<std::vector<std::uint8_t>, session::SocksAddr>> q;
    asio::awaitable<proxy::IoResult> recv_from(asio::mutable_buffer b, session::SocksAddr& from) override {
      auto item = co_await runtime::receive<std::pair<std::vector<std::uint8_t>, session::SocksAddr>>(q);
      // A queue that has ended is reported as end of stream, which lets the reader of this
      // datagram finish.
      if (!item) co_return proxy::IoResult{asio::error::eof, 0};
      // What does not fit the caller's buffer is dropped with the packet, as with a real datagram
      // socket.
      const auto n = std::min(b.size(), item->first.size());
      std::memcpy(b.data(), item->first.data(), n);
      from = item->second;
      co_return proxy::IoResult{{}, n};
    }
    asio::awaitable<proxy::IoResult> send_to(asio::const_buffer p, const session::SocksAddr& to) override {
      ++owner_->sends;
      const auto* d = static_cast<const std::uint8_t*>(p.data());
      auto from = owner_->reply_from ? owner_->reply_from(to) : to;
      // The reply carries a copy of the payload, because the caller's buffer need not outlast this
      // call. It is queued at once and picked up by recv_from.
      runtime::try_send(q, std::make_pair(std::vector<std::uint8_t>(d, d + p.size()), from));
      co_return proxy::IoResult{{}, p.size()};
    }
    // Ends a recv_from that is waiting for a reply, so that closing the session does not hang on
    // it.
    void cancel() override { q.cancel(); }

   private:
    EchoOutbound* owner_;
  };

  // The name the outbound manager and the rules know this handler by. A test with two of them must
  // change one before adding it.
  std::string id = "ECHO";
  std::string debug_string() const override { return "Echo"; }
  std::string name() const override { return id; }
  proxy::OutboundType proto() const override { return proxy::OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() override { co_return true; }
  asio::awaitable<Result<proxy::ChainedStreamPtr>> connect_stream(const session::Session&, dns::DnsResolverPtr) override {
    co_return SkarnError::other("no tcp");
  }
  asio::awaitable<Result<proxy::ChainedDatagramPtr>> connect_datagram(const session::Session& s,
                                                                      dns::DnsResolverPtr) override {
    ++connects;
    // A copy of the session as the outbound saw it, after fake-IP handling and routing, kept for
    // the checks.
    sessions.push_back(s);
    auto executor = co_await asio::this_coro::executor;
    co_return proxy::make_chained(std::make_unique<Echo>(executor, this), "ECHO");
  }
  asio::awaitable<proxy::ConnectorType> support_connector() override { co_return proxy::ConnectorType::All; }
};

// Both addresses must parse, and an IPv6 one needs its brackets. The payload matters little, as
// the tests look at addresses and counts.
session::UdpPacket packet(const std::string& from, const std::string& to, std::string data = "q") {
  return session::UdpPacket{std::vector<std::uint8_t>(data.begin(), data.end()),
                            *session::SocksAddr::from_str(from), *session::SocksAddr::from_str(to)};
}

// Lets the loop run until `done` holds, polled every few milliseconds: a
// fixed pause lost replies on a loaded machine. False after 30 s, which only
// bounds a failure.
asio::awaitable<bool> until(const std::function<bool()>& done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the clock, so one that already holds returns true without
  // waiting. `done` is held by reference and must live until this coroutine ends.
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) co_return false;
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Core is built first, so `ioc` already exists when the inbound queue asks for its executor. The
// single rule sends everything to the echo outbound.
struct UdpCore : Core {
  std::shared_ptr<EchoOutbound> echo = std::make_shared<EchoOutbound>();
  std::shared_ptr<QueueInbound> inbound = std::make_shared<QueueInbound>(ioc.get_executor());
  UdpCore() : Core(rules({"MATCH,ECHO"})) { outbounds->add(echo); }
  // Feeds the packets, lets the session run until `settled`, closes it.
  void run(std::vector<session::UdpPacket> packets, const std::function<bool()>& settled) {
    auto handle = dispatcher->dispatch_datagram(ioc.get_executor(), session_to("0.0.0.0:0", session::Type::Tun, session::Network::Udp), inbound);
    runtime::sync_wait(ioc, [&]() -> asio::awaitable<void> {
      // Packets are queued in order, and the session reads them while this coroutine goes on to
      // wait. The close comes only after `settled` holds, since closing sooner could cut replies
      // off.
      for (auto& p : packets) co_await runtime::send(inbound->in, std::move(p));
      const bool reached = co_await until(settled);
      EXPECT_TRUE(reached);
      co_await handle.close();
    }());
    EXPECT_TRUE(handle.finished());
  }
  // Counts replies since the fixture was made, so a test with several steps passes a running total
  // and not the number of new ones.
  std::function<bool()> replies(std::size_t n) {
    return [this, n] { return inbound->out.size() >= n; };
  }
};

TEST(UdpDispatch, OneDatagramPerClientAndOutbound) {
  UdpCore core;
  core.run({packet("10.0.0.2:1000", "1.1.1.1:53"), packet("10.0.0.2:1000", "8.8.8.8:53"),
            packet("10.0.0.3:1000", "1.1.1.1:53"), packet("[::ffff:10.0.0.2]:1000", "9.9.9.9:53")},
           core.replies(4));
  EXPECT_EQ(core.echo->connects, 2);  // the mapped address is the same client
  ASSERT_EQ(core.inbound->out.size(), 4u);
  // A reply swaps the two addresses: it comes from the address the client wrote to and goes back
  // to the client.
  EXPECT_EQ(core.inbound->out[0].src_addr.to_string(), "1.1.1.1:53");
  EXPECT_EQ(core.inbound->out[0].dst_addr.to_string(), "10.0.0.2:1000");
}

TEST(UdpDispatch, FakeIpRoutedByDomainAndRepliesFromTheFakeIp) {
  UdpCore core;
  core.resolver->fake["198.18.0.7"] = "dns.example";
  // The proxy reports the server's real address as the reply source.
  core.echo->reply_from = [](const session::SocksAddr&) { return *session::SocksAddr::from_str("203.0.113.9:53"); };
  log::ScopedCapture cap;
  core.run({packet("10.0.0.2:1000", "198.18.0.7:53")}, core.replies(1));
  ASSERT_EQ(core.echo->sessions.size(), 1u);
  EXPECT_EQ(core.echo->sessions[0].destination.to_string(), "dns.example:53");
  // The fake IP is not kept as the destination's IP.
  EXPECT_FALSE(core.echo->sessions[0].resolved_ip);
  ASSERT_EQ(core.inbound->out.size(), 1u);
  EXPECT_EQ(core.inbound->out[0].src_addr.to_string(), "198.18.0.7:53");
}

TEST(UdpDispatch, AmbiguousRepliesAreDroppedAndDomainSourcesSkipped) {
  UdpCore core;
  core.echo->reply_from = [](const session::SocksAddr&) { return *session::SocksAddr::from_str("203.0.113.9:53"); };
  log::ScopedCapture cap;
  // Waits for the two log lines, because neither drop produces a reply that could be counted.
  const std::function<bool()> both_dropped = [&] {
    return cap.sink().contains("its source cannot be uniquely restored") && cap.sink().contains("with a domain source");
  };
  core.run({packet("10.0.0.2:1000", "1.1.1.1:53"), packet("10.0.0.2:1000", "8.8.8.8:53"),
            session::UdpPacket{{1}, *session::SocksAddr::from_str("client.test:1"), *session::SocksAddr::from_str("1.1.1.1:53")}},
           both_dropped);
  // The first reply has the single remembered destination; after the second
  // destination the unknown source can no longer be restored.
  ASSERT_EQ(core.inbound->out.size(), 1u);
  EXPECT_EQ(core.inbound->out[0].src_addr.to_string(), "1.1.1.1:53");
  EXPECT_TRUE(cap.sink().contains("dropping UDP response from 203.0.113.9:53: its source cannot be uniquely restored"));
  EXPECT_TRUE(cap.sink().contains("dropping UDP packet with a domain source client.test:1"));
}

TEST(UdpDispatch, SelectorMemberSwitchBuildsANewDatagram) {
  UdpCore core;
  auto second = std::make_shared<EchoOutbound>();
  second->id = "ECHO2";
  auto pick = outbound::testing::make_selector("PICK", std::vector<proxy::AnyOutboundHandler>{core.echo, second});
  core.outbounds->add(pick);
  // The fixture's dispatcher routes to ECHO, so it is replaced by one whose rule names the
  // selector. That is done before a session is opened, as a session belongs to the dispatcher that
  // started it.
  core.dispatcher = Dispatcher::create(core.outbounds, router::RuleRouter::create(rules({"MATCH,PICK"}), {}).value(),
                                       core.resolver, RunMode::Rule, StatisticsManager::create_without_ticker(), std::nullopt);
  auto handle = core.dispatcher->dispatch_datagram(
      core.ioc.get_executor(), session_to("0.0.0.0:0", session::Type::Tun, session::Network::Udp), core.inbound);
  const std::function<bool()> two_replies = core.replies(2), three_replies = core.replies(3);
  runtime::sync_wait(core.ioc, [&]() -> asio::awaitable<void> {
    co_await runtime::send(core.inbound->in, packet("10.0.0.2:1000", "1.1.1.1:53"));
    co_await runtime::send(core.inbound->in, packet("10.0.0.2:1000", "1.1.1.1:53"));
    // Both replies must be in before the member is switched; otherwise the second packet might be
    // routed after the switch and build its datagram on ECHO2.
    const bool first_two = co_await until(two_replies);
    EXPECT_TRUE(first_two);
    (void)co_await pick->select("ECHO2");
    co_await runtime::send(core.inbound->in, packet("10.0.0.2:1000", "1.1.1.1:53"));
    const bool third = co_await until(three_replies);
    EXPECT_TRUE(third);
    co_await handle.close();
  }());
  EXPECT_EQ(core.echo->connects, 1);  // reused for the first two packets
  EXPECT_EQ(second->connects, 1);     // keyed by the new member's name
}

// Every datagram of a running flow is routed on its own: a mode change or a
// destination another rule matches takes effect on the very next one, and
// each datagram the rules route writes its own match line.
TEST(UdpDispatch, EachDatagramIsRoutedByTheRulesAndModeOfItsMoment) {
  UdpCore core;
  auto other = std::make_shared<EchoOutbound>();
  other->id = "ECHO2";
  auto direct = std::make_shared<EchoOutbound>();
  direct->id = "DIRECT";
  core.outbounds->add(other);
  core.outbounds->add(direct);
  // Port 53 goes to ECHO and everything else to ECHO2, so the destination port alone picks the
  // outbound while the mode is Rule.
  core.dispatcher = Dispatcher::create(core.outbounds,
                                       router::RuleRouter::create(rules({"DST-PORT,53,ECHO", "MATCH,ECHO2"}), {}).value(),
                                       core.resolver, RunMode::Rule, StatisticsManager::create_without_ticker(), std::nullopt);
  log::ScopedCapture cap;
  auto handle = core.dispatcher->dispatch_datagram(
      core.ioc.get_executor(), session_to("0.0.0.0:0", session::Type::Tun, session::Network::Udp), core.inbound);
  // Sends one packet and waits for its reply, so that a mode change made afterwards cannot affect
  // it. `replies` is the running total for the session.
  auto send_and_wait = [&](const char* to, std::size_t replies) -> asio::awaitable<void> {
    co_await runtime::send(core.inbound->in, packet("10.0.0.2:1000", to));
    const std::function<bool()> answered = core.replies(replies);
    const bool reached = co_await until(answered);
    EXPECT_TRUE(reached) << to;
  };
  runtime::sync_wait(core.ioc, [&]() -> asio::awaitable<void> {
    // The four packets go to ECHO, ECHO2, DIRECT and ECHO again. The last one finds the datagram
    // the first one built, which the switch to direct mode and back has left in place.
    co_await send_and_wait("1.1.1.1:53", 1);
    co_await send_and_wait("1.1.1.1:123", 2);
    core.dispatcher->set_mode(RunMode::Direct);
    co_await send_and_wait("1.1.1.1:53", 3);
    core.dispatcher->set_mode(RunMode::Rule);
    co_await send_and_wait("1.1.1.1:53", 4);
    co_await handle.close();
  }());
  EXPECT_EQ(core.echo->connects, 1);  // its datagram carried the first and the last
  EXPECT_EQ(core.echo->sends, 2);
  EXPECT_EQ(other->sends, 1);
  EXPECT_EQ(direct->sends, 1);
  EXPECT_TRUE(cap.sink().has("dispatching [UDP] 10.0.0.2:1000 -> 1.1.1.1:53[1.1.1.1] to DIRECT[direct]"));
  std::vector<std::string> matched;
  for (const auto& line : cap.sink().lines()) {
    // Only the rule router's lines are gathered. The packet sent in direct mode was not matched
    // against the rules, so four packets leave three lines.
    if (line.message.starts_with("matched ")) {
      EXPECT_EQ(line.level, log::Level::Info);
      EXPECT_EQ(line.target, "skarn::app::router");
      matched.push_back(line.message);
    }
  }
  EXPECT_EQ(matched, (std::vector<std::string>{
                         "matched [UDP] 10.0.0.2:1000 -> 1.1.1.1:53[1.1.1.1] to target ECHO[Port]",
                         "matched [UDP] 10.0.0.2:1000 -> 1.1.1.1:123[1.1.1.1] to target ECHO2[Match]",
                         "matched [UDP] 10.0.0.2:1000 -> 1.1.1.1:53[1.1.1.1] to target ECHO[Port]",
                     }));
}

TEST(UdpDispatch, CleanerExpiresIdleDatagrams) {
  UdpCore core;
  log::ScopedCapture cap;
  // The session tasks are started directly here because this call accepts the idle time, 100 ms,
  // which dispatch_datagram is not given.
  auto handle = spawn_udp_session_tasks(core.ioc.get_executor(), core.dispatcher,
                                        session_to("0.0.0.0:0", session::Type::Tun, session::Network::Udp),
                                        core.inbound, std::chrono::milliseconds(100));
  const std::function<bool()> expired = [&] { return cap.sink().contains("udp session expired"); };
  const std::function<bool()> two_replies = core.replies(2);
  runtime::sync_wait(core.ioc, [&]() -> asio::awaitable<void> {
    co_await runtime::send(core.inbound->in, packet("10.0.0.2:1000", "1.1.1.1:53"));
    // The second packet is held back until the first datagram has been logged as expired. Sent
    // earlier, it would reuse that datagram and there would be one connect instead of two.
    const bool was_expired = co_await until(expired);
    EXPECT_TRUE(was_expired);
    co_await runtime::send(core.inbound->in, packet("10.0.0.2:1000", "1.1.1.1:53"));
    const bool second = co_await until(two_replies);
    EXPECT_TRUE(second);
    co_await handle.close();
  }());
  // The key pairs the outbound's name with the client's address and leaves the destination out, in
  // line with one datagram serving a client's several destinations.
  EXPECT_TRUE(cap.sink().contains("udp session expired: OutboundHandleKey { outbound_name: \"ECHO\", src_addr: 10.0.0.2:1000 }"));
  EXPECT_EQ(core.echo->connects, 2);
  // Logged once the session's tasks are done, which closing the handle brings about.
  EXPECT_TRUE(cap.sink().contains("UDP dispatcher session fully stopped for"));
}

}  // namespace
}  // namespace skarn::app::dispatcher
