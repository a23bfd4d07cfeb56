// corvane-transparent-proxy: the transparent-proxy provider as a Linux
// program. While it runs, one nftables table sends the machine's outbound
// TCP and UDP flows to its local ports with TPROXY; each flow is judged by
// the owning process's executable and cgroup, then proxied through the flow
// engine, left to the system (relayed directly) or refused. The application
// talks to it over its channel.
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "kit/channel/provider_program.h"
#include "kit/core/settings_crash_guard.h"
#include "transparent-proxy/linux_platform.h"
#include "transparent-proxy/transparent_proxy_host.h"

namespace {

using namespace corvane::transparent;

constexpr const char* kUsage =
    "usage: corvane-transparent-proxy [--channel PATH] [--app-group DIR] [--app-rules FILE]\n"
    "                                 [--tcp-port N] [--udp-port N] [--group-id GID] [--no-ipv6]\n";

constexpr std::uint32_t kProviderGroup = 3838;

struct Options {
  std::optional<std::string> channel;
  std::optional<std::string> app_group;
  std::optional<std::string> app_rules;
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;
  // The group the provider runs as: the kernel rules never claim its sockets.
  std::uint32_t group_id = kProviderGroup;
  bool ipv6 = true;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  kit::ProviderCommandLine line;
  const bool read = line.read(argc, argv, [&](const std::string& option) {
    if (option == "--app-rules") return line.text(o.app_rules);
    if (option == "--tcp-port") return line.number(o.tcp_port, 65535);
    if (option == "--udp-port") return line.number(o.udp_port, 65535);
    if (option == "--group-id") return line.number(o.group_id, 4294967294ul);
    if (option == "--no-ipv6") o.ipv6 = false;
    return option == "--no-ipv6";
  });
  if (!read) return std::nullopt;
  o.channel = line.channel;
  o.app_group = line.appGroup;
  return o;
}

int fail(const std::string& what) { return kit::provider_start_failed("corvane-transparent-proxy", what); }

// Whether this run holds more than its caller: the program's file
// capabilities (the package grants CAP_NET_ADMIN, CAP_NET_BIND_SERVICE
// and CAP_SETGID).
bool raised_by_file_capabilities() { return ::getauxval(AT_SECURE) != 0; }

// CAP_SETGID serves only to take the provider's group at start; it goes
// from the permitted, effective and inheritable sets before anything else
// runs, so no later fault can take another group.
bool drop_setgid_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const auto index = CAP_TO_INDEX(CAP_SETGID);
  const auto mask = CAP_TO_MASK(CAP_SETGID);
  data[index].permitted &= ~mask;
  data[index].effective &= ~mask;
  data[index].inheritable &= ~mask;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Whether the process may use `capability` now (its effective set).
bool holds_capability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const sigset_t signals = kit::block_stop_signals();

  // Before any thread: every socket of this process, the engine's too,
  // carries this group (the effective one), which the kernel rules leave
  // alone. A caller the file capabilities raise chooses no group:
  // CAP_SETGID would otherwise hand any user any group (the shadow group's,
  // root's). The real and saved group stay the user's own: the owners of
  // claimed flows are looked up as that group (the kernel shows a process's
  // descriptors only to a reader of its groups).
  if (raised_by_file_capabilities() && options->group_id != kProviderGroup)
    return fail("--group-id is refused: this program holds file capabilities");
  const gid_t gid = options->group_id;
  const gid_t own = ::getgid();
  if (::setgroups(0, nullptr) != 0 || ::setresgid(own, gid, own) != 0)
    return fail("cannot take group " + std::to_string(gid) + " (needs CAP_SETGID)");
  if (!drop_setgid_capability()) return fail("cannot give up CAP_SETGID");
  // Still without threads, and without CAP_SETGID: the child that removes
  // the table, rules and routes should this process end without its stop
  // (its TPROXY rules would hand every flow to ports nobody listens on).
  const NftablesLayout defaults;
  auto guard = kit::SettingsCrashGuard::start(
      [table = defaults.table] { return NftablesSettingsApplier::clear_after_crash(table); });
  if (!guard.ok()) return fail(guard.error().description);

  auto root = kit::open_provider_group(options->app_group, "transparent");
  if (!root.ok()) return fail(root.error().description);
  auto log = kit::AppLog::logger(kit::LogCategory::transparentProxyRuntime);

  std::vector<AppRule> rules;
  if (options->app_rules) {
    std::ifstream in(*options->app_rules);
    if (!in) return fail("cannot read " + *options->app_rules);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = parse_app_rules(text.str());
    if (!parsed.ok()) return fail(parsed.error().description);
    rules = std::move(*parsed);
  }

  auto listener = kit::listen_provider_channel(options->channel, kit::ProviderKind::transparentProxy);
  if (!listener.ok()) return fail(listener.error().description);

  std::shared_ptr<TransparentProxyHost> host;
  std::mutex host_lock;
  auto ports = TproxyListeners::open(options->tcp_port, options->udp_port, [&]() -> std::shared_ptr<TransparentProxyProvider> {
    std::lock_guard lock(host_lock);
    return host ? host->provider() : nullptr;
  });
  if (!ports.ok()) return fail(ports.error().description);
  // Without it every answer of a claimed UDP flow from a port below 1024
  // (a resolver's 53) fails: said once at start, with the step that fixes it.
  if (!holds_capability(CAP_NET_BIND_SERVICE))
    log.error("stage=process missingCapability capability=CAP_NET_BIND_SERVICE "
              "reason=\"answers from ports below 1024 (DNS) cannot be sent\" fix=\"sudo setcap "
              "cap_net_admin,cap_net_bind_service,cap_setgid+ep " + std::string(argv[0]) + "\"");
  log.info("stage=process ports tcp=" + std::to_string((*ports)->tcpPort()) +
           " udp=" + std::to_string((*ports)->udpPort()) + " group=" + std::to_string(gid));

  NftablesLayout layout;
  layout.providerGid = gid;
  layout.tcpPort = (*ports)->tcpPort();
  layout.udpPort = (*ports)->udpPort();
  layout.ipv6 = options->ipv6;
  auto settings = std::make_shared<NftablesSettingsApplier>(layout);

  auto group_root = *root;
  auto factory = [settings, group_root, rules] {
    TransparentProxyEnvironment env;
    env.settings = settings;
    env.runtimeDirectory = group_root.path() / "transparent-runtime";
    env.applicationGroup = [group_root]() -> kit::Result<kit::AppGroupRoot> { return group_root; };
    env.appRules = rules;
    env.uplink.monitor = kit::NetlinkUplinkMonitor::factory(kit::AppLog::logger(kit::LogCategory::transparentProxyRuntime));
    return TransparentProxyProvider::make(std::move(env));
  };
  {
    std::lock_guard lock(host_lock);
    host = std::make_shared<TransparentProxyHost>(factory, settings);
  }
  // Down at the end: the provider stops, the table, rules and routes go,
  // then the ports.
  kit::serve_provider_channel(*host, std::move(*listener), log, signals);
  {
    std::lock_guard lock(host_lock);
    host.reset();
  }
  ports->reset();
  return 0;
}
