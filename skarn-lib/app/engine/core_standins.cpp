/*
 * Supplies an outbound manager, a router and a DNS resolver behind the engine's interfaces, each
 * made by a factory at the end. The router answers with a target name fixed when it is built, and
 * the outbound manager maps a few fixed names to handlers. The resolver runs the C library's
 * blocking lookup through the blocking runner, so the coroutine waits without holding up its
 * executor.
 */
#include "skarn-lib/app/engine/core_standins.h"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/reject/reject_handler.h"

namespace skarn::app::engine {

namespace {

namespace asio = boost::asio;

// Both handlers are created once and shared by all lookups. Names are compared exactly, case
// included, and an unknown name yields null, which the caller has to check for.
class BuiltinOutbounds final : public outbound::OutboundManager {
 public:
  BuiltinOutbounds() : direct_(proxy::direct::DirectHandler::create()), reject_(proxy::reject::RejectHandler::create("REJECT")) {}
  proxy::AnyOutboundHandler get_outbound(const std::string& name) const override {
    if (name == "DIRECT" || name == "GLOBAL") return direct_;
    if (name == "REJECT") return reject_;
    return nullptr;
  }
  // Nothing here changes after construction, so this needs no lock and finishes without waiting.
  asio::awaitable<proxy::AnyOutboundHandler> get_outbound_locked(std::string name) override {
    co_return get_outbound(name);
  }
  asio::awaitable<void> shutdown() override {
    co_await direct_->stop_background_tasks();
    co_await reject_->stop_background_tasks();
  }

 private:
  proxy::AnyOutboundHandler direct_;
  proxy::AnyOutboundHandler reject_;
};

class MatchRouter final : public router::Router {
 public:
  explicit MatchRouter(std::optional<std::string> target) : target_(std::move(target)) {}
  // The session is not looked at. With the target "PROXY" the match is "PROXY" plus a "Match" rule
  // with an empty payload; without a target it is the name "MATCH" and no rule, which lets the
  // caller tell the two apart.
  asio::awaitable<router::RouteMatch> match_route(session::Session&) override {
    if (!target_) co_return router::RouteMatch{"MATCH", std::nullopt};
    co_return router::RouteMatch{*target_, router::MatchedRule{dispatcher::RuleInfo{"Match", ""}, std::nullopt}};
  }

 private:
  std::optional<std::string> target_;
};

// Blocks the calling thread. There are three outcomes: an address, an empty optional when the name
// has none, and an error when the lookup itself failed.
template <typename Address>
Result<std::optional<Address>> lookup(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // An unknown name or one without addresses is an answer, not a failure. No list is handed out
  // when the call fails, so these returns have nothing to free.
  if (rc == EAI_NONAME || rc == EAI_NODATA) return std::optional<Address>{};
  if (rc != 0) return SkarnError::dns(fmt::format("{}: {}", host, ::gai_strerror(rc)));
  std::optional<Address> out;
  // Stops at the first usable entry, so the system's own address ordering decides. The result is a
  // copy and stays valid once the list is freed.
  for (auto* p = found; p && !out; p = p->ai_next) {
    boost::system::error_code ec;
    char text[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, text, sizeof text);
    } else if (p->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    auto address = asio::ip::make_address(text, ec);
    if (ec) continue;
    if constexpr (std::is_same_v<Address, asio::ip::address>) {
      out = address;
    } else if constexpr (std::is_same_v<Address, asio::ip::address_v4>) {
      if (address.is_v4()) out = address.to_v4();
    } else {
      if (address.is_v6()) out = address.to_v6();
    }
  }
  ::freeaddrinfo(found);
  return out;
}

// The bool parameter of the resolve calls is ignored. Each call moves the host name into its work
// lambda, which therefore owns it while it runs elsewhere.
class SystemResolver final : public dns::DnsResolver {
 public:
  explicit SystemResolver(bool ipv6) : ipv6_(ipv6) {}
  asio::awaitable<Result<std::optional<asio::ip::address>>> resolve(std::string host, bool) override {
    // With IPv6 off the query itself is limited to IPv4, so resolve() cannot return an IPv6
    // address.
    int family = ipv6_ ? AF_UNSPEC : AF_INET;
    // Named lambdas: GCC 12 destroys a lambda temporary inside co_await twice.
    auto work = [host = std::move(host), family] { return lookup<asio::ip::address>(host, family); };
    co_return co_await runtime::run_blocking(std::move(work));
  }
  asio::awaitable<Result<std::optional<asio::ip::address_v4>>> resolve_v4(std::string host, bool) override {
    auto work = [host = std::move(host)] { return lookup<asio::ip::address_v4>(host, AF_INET); };
    co_return co_await runtime::run_blocking(std::move(work));
  }
  asio::awaitable<Result<std::optional<asio::ip::address_v6>>> resolve_v6(std::string host, bool) override {
    // Answers "no address" without a lookup, in the same form as a name that has no IPv6 address.
    if (!ipv6_) co_return std::optional<asio::ip::address_v6>{};
    auto work = [host = std::move(host)] { return lookup<asio::ip::address_v6>(host, AF_INET6); };
    co_return co_await runtime::run_blocking(std::move(work));
  }
  bool ipv6() const override { return ipv6_; }

 private:
  bool ipv6_;
};

}  // namespace

outbound::OutboundManagerPtr make_builtin_outbound_manager() { return std::make_shared<BuiltinOutbounds>(); }

// The first MATCH rule supplies the target and ends the scan, so rules after it are not looked at.
// A profile holding just a MATCH rule logs no warning.
router::RouterPtr make_match_router(const std::vector<config::ParsedRule>& rules) {
  std::optional<std::string> target;
  bool others = false;
  for (const auto& rule : rules) {
    if (std::holds_alternative<config::rule::Match>(rule.body)) {
      target = rule.target;
      break;
    }
    others = true;
  }
  if (others) {
    log::warn("skarn::app::router",
              "only the MATCH rule is applied by this build; the {} rules before it are not matched",
              rules.size() - (target ? 1 : 0));
  }
  return std::make_shared<MatchRouter>(std::move(target));
}

dns::DnsResolverPtr make_system_resolver(bool ipv6) { return std::make_shared<SystemResolver>(ipv6); }

}  // namespace skarn::app::engine
