#pragma once

#include <filesystem>

namespace kit {

// Whether Tailscale runs on this computer, and whether one of its exit
// nodes carries the computer's traffic; read from what the daemon leaves
// in the system (its interface, its control socket, its routes).
struct TailscalePresence {
  bool isRunning = false;
  bool usesExitNode = false;

  static TailscalePresence absent() { return {}; }
  // The system's state.
  static TailscalePresence current() { return detect("/"); }
  // The state as seen under `root` (tests: a directory holding the same
  // paths): the interface "tailscale0" under /sys/class/net, or the
  // daemon's socket under /run/tailscale or /var/run/tailscale, mark it
  // running; a default route through that interface in any routing table
  // (the kernel lists every IPv6 table in /proc/net/ipv6_route; the exit
  // node's routes live in Tailscale's own table) marks the exit node.
  static TailscalePresence detect(const std::filesystem::path& root);

  bool operator==(const TailscalePresence&) const = default;
};

}  // namespace kit
