#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "skarn-lib/app/outbound/outbound_manager.h"
#include "skarn-lib/app/remote_content_manager/proxies/plain_provider.h"
#include "skarn-lib/app/remote_content_manager/proxies/proxy_manager.h"
#include "skarn-lib/app/remote_content_manager/proxies/proxy_provider.h"
#include "skarn-lib/app/profile/cache_file.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/config/internal/internal_config.h"
#include "skarn-lib/proxy/dns_resolver.h"

namespace skarn::tls {
class TlsClientConfig;
}

namespace skarn::app::outbound {

// The test URL of groups' own lists and of GLOBAL.
inline constexpr const char* kDefaultTestUrl = "http://www.gstatic.com/generate_204";

struct OutboundManagerInputs {
  // From load_handlers: DIRECT, REJECT and the profile's proxies.
  std::vector<proxy::AnyOutboundHandler> handlers;
  // `proxy-groups`, in profile order.
  std::vector<config::OutboundGroupProtocol> group_defs;
  // "DIRECT", "REJECT", the proxies, then the groups, in profile order.
  std::vector<std::string> proxy_names;
  // `proxy-providers` by name.
  std::map<std::string, config::OutboundProxyProviderDef> provider_defs;
  // The base of relative provider paths.
  std::filesystem::path cwd;
  std::optional<std::uint32_t> mark;
  dns::DnsResolverPtr resolver;
  // Stored selections; may be null.
  profile::CacheFilePtr cache_store;
  // Entries whose protocol has no outbound in this build yet. A group
  // leaves them out (with a warning) instead of failing with "proxy <name>
  // not found"; a group left with no members, or of a kind not built yet,
  // is skipped the same way.
  std::set<std::string> pending;
  // Off in flow-only mode: nothing periodic starts.
  bool run_health_checks = true;
  // The groups' periodic checks wait for start_health_checks(): the first
  // pass of a large group is a connection per member, which the engine's
  // own start should not wait behind.
  bool defer_health_checks = false;
  // Trust roots of https URL tests; null takes the system's.
  std::shared_ptr<const tls::TlsClientConfig> test_tls;
};

// The engine's registry of everything a connection can leave through: the
// plain outbounds, the proxy groups (built after the groups they list), the
// proxy providers, and "GLOBAL", a selector over all of them. Built once per
// start; the handler table is published whole at the end of the build.
class OutboundManagerImpl final : public OutboundManager {
 public:
  // Every build error is an invalid-configuration error that fails the
  // start: "loop detected in proxy groups: [...]", "duplicate proxy group
  // name: <name>", "proxy group name `<name>` is reserved", "proxy <name>
  // not found", "proxy group <name> has no proxies", "proxy provider
  // `<p>` referenced by group `<g>` was not found", "invalid URL for proxy
  // provider <name>", "proxy provider `<name>` could not be initialized",
  // "connector <name> not found", "dialer proxy loop: a -> b -> a".
  static asio::awaitable<Result<std::shared_ptr<OutboundManagerImpl>>> create(OutboundManagerInputs inputs);

  // One handler per entry (the built-in DIRECT and REJECT included), in
  // profile order; an entry that does not convert, or whose protocol has no
  // outbound yet, is logged and left out. Never fails.
  // `pending` receives the names of entries whose protocol has no outbound
  // yet.
  static std::vector<proxy::AnyOutboundHandler> load_handlers(const config::OrderedTable<config::ProxyEntry>& proxies,
                                                              std::set<std::string>* pending = nullptr);

  // The inputs of a profile's manager, with `handlers` from load_handlers.
  static OutboundManagerInputs inputs_from(const config::InternalConfig& config);

  proxy::AnyOutboundHandler get_outbound(const std::string& name) const override;
  asio::awaitable<proxy::AnyOutboundHandler> get_outbound_locked(std::string name) override;
  std::vector<proxy::AnyOutboundHandler> all_outbounds() const override;
  asio::awaitable<void> shutdown() override;
  // The group a select request may change: select groups and "GLOBAL";
  // null for every other name.
  proxy::AnyOutboundHandler get_selector_control(const std::string& name) const;
  // The liveness and delay records of every outbound.
  const remote::ProxyManagerPtr& proxy_manager() const { return proxy_manager_; }
  // Proxy-set providers under their names, groups' own lists under the
  // group names, GLOBAL's under "default".
  const std::map<std::string, remote::ProxyProviderPtr>& providers() const { return providers_; }
  // Starts the group checks that defer_health_checks held back, once.
  void start_health_checks(asio::any_io_executor executor);

  OutboundManagerImpl() = default;

 private:
  remote::ProxyManagerPtr proxy_manager_;
  std::map<std::string, remote::ProxyProviderPtr> providers_;
  std::vector<std::shared_ptr<remote::PlainProvider>> held_checks_;  // in group order
  std::map<std::string, proxy::AnyOutboundHandler> selectors_;
  mutable std::shared_mutex mutex_;  // handlers_; never held across a suspension
  std::map<std::string, proxy::AnyOutboundHandler> handlers_;
};

// GLOBAL's member when nothing is stored: the first select group, else the
// first group, else the first proxy that is not built in, else the first
// name; none without names.
std::optional<std::string> default_global_member(const std::vector<config::OutboundGroupProtocol>& group_defs,
                                                 const std::vector<std::string>& proxy_names);

// Orders the groups so that each comes after every group its `proxies`
// lists. Fails with "duplicate proxy group name: <name>" or "loop detected
// in proxy groups: [\"a\", \"b\"]" (the groups on a cycle).
Result<void> proxy_groups_dag_sort(std::vector<config::OutboundGroupProtocol>& group_defs);

}  // namespace skarn::app::outbound
