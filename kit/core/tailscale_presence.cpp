/*
 * Infers the daemon's state from file paths and the IPv6 route table alone, without contacting it.
 * Every path is resolved under a given root, so the same code reads the live system or a test
 * directory.
 */
#include "kit/core/tailscale_presence.h"

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace kit {
namespace {

constexpr const char* kInterface = "tailscale0";

// The error_code overload keeps exists() from throwing; a path that cannot be examined counts as
// absent.
bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A line of /proc/net/ipv6_route: destination, prefix length, source,
// source prefix length, next hop, metric, reference count, use count,
// flags, device.
bool default_route_through_interface(const std::filesystem::path& routes) {
  std::ifstream in(routes);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string destination, length, source, sourceLength, hop, metric, refs, uses, flags, device;
    if (!(fields >> destination >> length >> source >> sourceLength >> hop >> metric >> refs >> uses >> flags >> device))
      continue;
    // The default route is the all-zero address, 32 hex digits for 128 bits, with prefix length
    // 00. Both are compared as text. A file that cannot be opened yields no lines and so false.
    if (device == kInterface && length == "00" && destination == std::string(32, '0')) return true;
  }
  return false;
}

}  // namespace

TailscalePresence TailscalePresence::detect(const std::filesystem::path& root) {
  TailscalePresence presence;
  // Joining an absolute path would discard root, so the leading slash is removed first: "/run/x"
  // under "/tmp/t" becomes "/tmp/t/run/x".
  const auto under = [&root](std::string_view path) { return root / std::filesystem::path(path).relative_path(); };
  presence.isRunning = present(under("/sys/class/net/tailscale0")) || present(under("/run/tailscale/tailscaled.sock")) ||
                       present(under("/var/run/tailscale/tailscaled.sock"));
  // A default route counts only while a sign of the daemon exists, so a leftover route reports
  // nothing.
  presence.usesExitNode = presence.isRunning && default_route_through_interface(under("/proc/net/ipv6_route"));
  return presence;
}

}  // namespace kit
