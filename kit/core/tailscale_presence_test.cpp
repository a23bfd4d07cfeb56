/*
 * Runs detect() on small directory trees that imitate the system's paths, so the results do not
 * depend on whether the host runs the daemon. Each case lists the files to create, the route
 * table's text and the presence expected.
 */
#include "kit/core/tailscale_presence.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kit/core/testing.h"

namespace kit {
namespace {

// Creates missing parent directories first, since ofstream does not. An empty file is enough for
// the marks, even for the interface, because detect() only asks whether the path exists.
void touch(const std::filesystem::path& path, std::string_view text = {}) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Each sign of the daemon alone marks it running; the exit node needs a
// default route through its interface, not merely a route or another
// interface's default.
TEST(TailscalePresence, ReadsTheDaemonsInterfaceSocketAndDefaultRoute) {
  const std::string zeros(32, '0');
  const std::string other = "fd7a115ca1e0ab12" + std::string(16, '0');
  const std::string hop = std::string(32, '0');
  // Builds one line with all ten fields, since the parser skips a line with fewer. Only
  // destination, length and device vary, the three fields the parser compares.
  const auto route = [&](const std::string& dest, const char* length, const char* device) {
    return dest + " " + length + " " + zeros + " 00 " + hop + " 00000400 00000001 00000000 00000001 " + device + "\n";
  };
  struct Case {
    const char* name;
    std::vector<std::string> marks;  // files created under the root
    std::string routes;              // /proc/net/ipv6_route
    TailscalePresence want;
  };
  // The tailnet case splits the two conditions over two lines, the right device on one and the
  // default destination on the other, so matching them separately would wrongly report an exit
  // node.
  const Case cases[] = {
      {"nothing", {}, route(zeros, "00", "eth0"), TailscalePresence::absent()},
      {"interface", {"sys/class/net/tailscale0"}, "", {true, false}},
      {"socket", {"run/tailscale/tailscaled.sock"}, "", {true, false}},
      {"old socket path", {"var/run/tailscale/tailscaled.sock"}, "", {true, false}},
      {"tailnet routes only", {"sys/class/net/tailscale0"}, route(other, "30", "tailscale0") + route(zeros, "00", "eth0"),
       {true, false}},
      {"exit node", {"sys/class/net/tailscale0"}, route(other, "30", "tailscale0") + route(zeros, "00", "tailscale0"),
       {true, true}},
      {"route left behind without the daemon", {}, route(zeros, "00", "tailscale0"), TailscalePresence::absent()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's marks from making the next look running.
    testing::TempDir dir;
    for (const auto& mark : c.marks) touch(dir.path() / mark);
    touch(dir.path() / "proc/net/ipv6_route", c.routes);
    EXPECT_EQ(TailscalePresence::detect(dir.path()), c.want);
  }
}

}  // namespace
}  // namespace kit
