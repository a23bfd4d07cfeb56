// corvane-packet-tunnel: the packet-tunnel provider as a Linux program. It
// owns a TUN device while the tunnel is up (or, in packet-socket mode, an
// inherited SOCK_SEQPACKET socket whose peer plays the system) and serves
// the application's channel.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/channel/provider_program.h"
#include "kit/core/settings_crash_guard.h"
#include "packet-tunnel/linux_network.h"
#include "packet-tunnel/provider_host.h"
#include "skarn-lib/proxy/net/interfaces.h"

namespace {

using namespace corvane::tunnel;

constexpr const char* kProgram = "corvane-packet-tunnel";
constexpr const char* kUsage =
    "usage: corvane-packet-tunnel [--channel PATH] [--app-group DIR] [--tun NAME [--tun-queues N] | --packet-socket FD]\n";

struct Options {
  std::optional<std::string> channel;
  std::optional<std::string> app_group;
  std::string tun = "corvane0";
  std::optional<int> packet_socket;
  // The device's queues, each with a reader of its own; 1 is a
  // single-queue device.
  std::size_t tun_queues = default_tun_queues();
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  kit::ProviderCommandLine line;
  const bool read = line.read(argc, argv, [&](const std::string& option) {
    if (option == "--tun") return line.text(o.tun);
    if (option == "--tun-queues") return line.number(o.tun_queues, 8ul) && o.tun_queues > 0;
    if (option == "--packet-socket") return line.number(o.packet_socket, 2147483647ul);
    return false;
  });
  if (!read) return std::nullopt;
  o.channel = line.channel;
  o.app_group = line.appGroup;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Started first, while no thread runs: the child that clears the tunnel's
  // rules and routes should this process end without its stop.
  std::optional<kit::SettingsCrashGuard> guard;
  if (!options->packet_socket) {
    auto started = kit::SettingsCrashGuard::start(
        [device = options->tun] { return NetlinkSettingsApplier::clear_after_crash(device); });
    if (!started.ok()) return kit::provider_start_failed(kProgram, started.error().description);
    guard.emplace(std::move(*started));
  }
  // Signals end the provider through its own stop.
  const sigset_t signals = kit::block_stop_signals();
  auto root = kit::open_provider_group(options->app_group, "tunnel");
  if (!root.ok()) return kit::provider_start_failed(kProgram, root.error().description);
  auto listener = kit::listen_provider_channel(options->channel, kit::ProviderKind::packetTunnel);
  if (!listener.ok()) return kit::provider_start_failed(kProgram, listener.error().description);

  ProviderEnvironment env;
  ProviderHost::Device device;
  auto group_root = *root;
  env.bridge.applicationGroup = [group_root]() -> kit::Result<kit::AppGroupRoot> { return group_root; };
  if (options->packet_socket) {
    auto flow = std::make_shared<FdPacketFlow>(*options->packet_socket);
    // The system's end of the socket is gone (its process ended): nothing
    // can pass any more, and the provider ends through its own stop rather
    // than outliving the system it was started for.
    flow->setClosedHandler([] {
      kit::AppLog::logger(kit::LogCategory::tunnelRuntime).info("stage=packetSocket closed");
      ::kill(::getpid(), SIGTERM);
    });
    env.flow = std::move(flow);
    env.settings = std::make_shared<RecordingSettingsApplier>();
  } else {
    auto slot = std::make_shared<DeviceSlotFlow>();
    env.flow = slot;
    env.settings = std::make_shared<NetlinkSettingsApplier>(options->tun);
    env.tunnelInterfaces = {options->tun};
    env.uplinkMonitor = kit::NetlinkUplinkMonitor::factory(kit::AppLog::logger(kit::LogCategory::tunnelRuntime));
    const std::string name = options->tun;
    // The device is the engine's tunnel: once its routes are in place the
    // kernel's route towards the outside points at it, and an engine started
    // then (a profile reload) would bind its own connections to it and loop
    // them back into itself. Marked as the engine's own, it is never chosen.
    skarn::net::add_own_tun_interface(name);
    device.open = [slot, name, queues = options->tun_queues]() -> kit::Result<void> {
      KIT_TRY(auto tun, open_tun_device(name, queues));
      slot->set(std::make_shared<FdPacketFlow>(std::move(tun.fds)));
      return kit::ok();
    };
    device.close = [slot] { slot->set(nullptr); };
  }

  auto host = std::make_unique<ProviderHost>(std::move(env), std::move(device));
  // Down the tunnel at its end: settings, rules and routes go, then the device.
  kit::serve_provider_channel(*host, std::move(*listener), kit::AppLog::logger(kit::LogCategory::tunnelRuntime),
                              signals);
  host.reset();
  // The engine's last thread has returned once its stop is joined: no
  // thread of the tunnel is left to race the static destructors.
  EngineLifecycleGate::shared().wait_for_joins();
  return 0;
}
